/*
 * Runs one of three jobs chosen on the command line: logging the receiver's level at an interval,
 * stepping it over a range, or writing logged rows out as text. The options are parsed in full
 * before anything is opened, then the station log is opened, which all three jobs need. An export
 * works from the log alone and returns before the network is started. The other two start a
 * receiver feed and reach it through an adapter that turns the feed's state into single readings.
 * One stop flag, set by the caller, is polled by the adapter's waits and by the job loops, so a
 * stop ends a job between steps.
 */
#include "tools/kvt-scan/history_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "kvtbridge/protocol.h"
#include "platform/files.h"
#include "platform/network.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-common/parse.h"
#include "tools/kvt-scan/history_export.h"
#include "tools/kvt-scan/sweep.h"

namespace kvthistory {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long, so that a stop is seen soon.
constexpr int64_t kSliceMs = 50;
// A KVTBridge silent for longer counts as gone.
constexpr uint32_t kKvtTimeoutMs = 3000;

// Gives the recorder and the sweep a blocking view of the feed: each call waits as needed, then
// answers from the feed's latest state. It keeps references to the feed and the stop flag, so both
// must outlive it.
class Feed : public LevelReceiver {
 public:
  Feed(kvtclient::ReceiverFeed& feed, uint32_t intervalMs, const std::atomic<bool>& stop)
      : feed_(feed), intervalMs_(intervalMs), stop_(stop), watch_(feed), start_(Clock::now()) {}

  // Counts from the adapter's construction. The instants handed to ReadAfter must come from this
  // clock, since they are compared with it directly.
  int64_t MonotonicMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  // The system clock can be set while a job runs, so the waits here are measured with MonotonicMs
  // instead.
  int64_t UnixMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The text of the answer is thrown away: the Get is made for the poll it may force, and the
  // level, frequency and mode are then taken together from one state.
  Result Latest(LevelReading* reading) override {
    if (Ended()) return Result::Lost;
    std::string ignored;
    // A quiet feed answers a read only after a fresh poll.
    if (!feed_.Get("GET SMETER", &ignored)) return Result::Lost;
    return FromState(reading);
  }

  // The 32-bit word wraps above 2147483647: 3000000000 Hz is sent as "-1294967296". The answer is
  // compared in that same signed form. *reportedMs is set once the set has been tried, whatever
  // its outcome, but not when a stop came first.
  Result Tune(uint64_t hz, int64_t* reportedMs) override {
    if (Ended()) return Result::Lost;
    // KVTBridge takes the 32-bit tuning word signed.
    const std::string word = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(hz)));
    std::string now;
    const kvtclient::SetOutcome outcome = feed_.Set("SET FREQ " + word, "GET FREQ", word, &now);
    *reportedMs = MonotonicMs();
    if (outcome == kvtclient::SetOutcome::Ignored) return Result::Refused;
    // A set overtaken by another one ends here too, so a receiver tuned by someone else meanwhile
    // counts as lost, not as refused.
    if (outcome != kvtclient::SetOutcome::Done) return Result::Lost;
    // Done alone is not enough, because the receiver may have settled on another frequency than
    // the one asked for; only the same word back counts.
    return now == word ? Result::Done : Result::Refused;
  }

  // A change after the instant is a poll after it; without one, the answers a whole poll period
  // (and an exchange) later are what a poll after it found.
  Result ReadAfter(int64_t notBeforeMs, LevelReading* reading) override {
    if (MonotonicMs() < notBeforeMs) Pause(static_cast<uint32_t>(notBeforeMs - MonotonicMs()));
    if (Ended()) return Result::Lost;
    // The sequence is noted after the wait above, not before it, or a change from before the
    // instant would end the loop at once with an old level.
    uint64_t sequence = 0;
    feed_.State(&sequence);
    // With a feed interval of 100 ms this allows 2 * 100 + 50 = 250 ms.
    const int64_t until = MonotonicMs() + 2 * int64_t{intervalMs_} + kSliceMs;
    uint64_t seen = sequence;
    // Ends at the first change, at the deadline or on a stop. Reaching the deadline is not a
    // failure: an unchanged state is then taken as current.
    while (seen == sequence && MonotonicMs() < until && !Ended()) {
      seen = feed_.WaitForChange(
          sequence, std::chrono::milliseconds(std::min(kSliceMs, until - MonotonicMs())));
    }
    return FromState(reading);
  }

  // Every poll may change the sequence (the level jitters), so the wait goes on after each.
  void Pause(uint32_t ms) override {
    // A fixed deadline keeps the total right however many changes wake the loop early; a stop cuts
    // the pause short.
    const int64_t until = MonotonicMs() + ms;
    while (!Ended() && MonotonicMs() < until) {
      uint64_t sequence = 0;
      feed_.State(&sequence);
      feed_.WaitForChange(sequence,
                          std::chrono::milliseconds(std::min(kSliceMs, until - MonotonicMs())));
    }
  }

 private:
  // Everything is checked before the first field is written, so *reading is untouched on Lost. A
  // receiver whose power is unknown counts as off.
  Result FromState(LevelReading* reading) {
    const kvtclient::ReceiverState state = feed_.State();
    if (!state.connected || !state.frequency || !state.smeter || !state.power || *state.power <= 0)
      return Result::Lost;
    // The space is put in even when a part is missing, so a receiver without a serial number gives
    // its name with a trailing space.
    reading->receiver = state.receiver.value_or("") + " " + state.serial.value_or("");
    reading->frequencyHz = static_cast<uint64_t>(*state.frequency);
    reading->mode = state.mode.value_or("");
    reading->dbm = *state.smeter;
    // This is when the state was read, not when the feed polled it.
    reading->monoMs = MonotonicMs();
    return Result::Done;
  }
  // Either the program or the feed itself may be ending, and the waits must give way to both.
  bool Ended() const { return stop_ || feed_.Stopping(); }

  kvtclient::ReceiverFeed& feed_;
  // Must be the interval the feed really polls at, since ReadAfter works out from it how long an
  // unchanged state may take to prove fresh.
  const uint32_t intervalMs_;
  const std::atomic<bool>& stop_;
  // Held for the adapter's whole life, so that the feed keeps polling at its interval between
  // calls.
  kvtclient::ReceiverFeed::Watch watch_;
  const Clock::time_point start_;
};

// The arguments must follow the order of the placeholders: the program name three times, then the
// port and the log path.
void Usage(std::FILE* out, const char* program) {
  std::fprintf(
      out,
      "usage: %s --record [--interval MS] [--retention 7d|500MB] [COMMON]\n"
      "       %s --sweep START:STOP:STEP [--every S] [--settle MS] [--out FILE.csv] [COMMON]\n"
      "       %s --export history|sweeps --from TIME --to TIME [--out FILE] [--log FILE]\n"
      "  --record           the receiver's level, frequency and mode into the station log\n"
      "  --interval MS      one row per interval, 100 ms to 3600 s (\"500ms\", \"2s\"; default "
      "1s)\n"
      "  --retention KEEP   prune rows older than N days (\"7d\") or beyond N MB (\"500MB\")\n"
      "  --sweep RANGE      step the receiver over RANGE (Hz, k, M, G: \"7M:7.3M:5k\"), one level\n"
      "                     a step, written as rtl_power rows and into the station log\n"
      "  --every S          sweep again every S seconds, 1 to 86400 (default: once)\n"
      "  --settle MS        wait after the receiver reports a step, 0 to 10000 (default 350)\n"
      "  --out FILE         write the rows there (default: standard output)\n"
      "  --export WHAT      the log's level rows as CSV, or its sweeps as rtl_power rows\n"
      "  --from, --to TIME  the span [from, to): ms since 1970 or UTC \"2027-01-04T05:00:00Z\"\n"
      "COMMON: --kvt HOST:PORT (KVTBridge, default 127.0.0.1:%u) --log FILE (the station log,\n"
      "        default %s)\n"
      "\n"
      "--record and --sweep --every run until Ctrl-C, SIGTERM or the close of the console window.\n"
      "exit status: 0 when done or stopped, 1 when the station log, the output or the receiver\n"
      "fails, 2 for a bad option\n",
      program, program, program, static_cast<unsigned>(kvtbridge::kPort),
      stationlog::DefaultStationLogPath().c_str());
}

// The defaults stand for options that were not given; ParseOptions overwrites them one by one.
struct Options {
  enum Job { kNone, kRecord, kSweep, kExport } job = kNone;
  RecorderOptions recorder;
  SweepOptions sweep;
  // 0 means a single sweep; the option itself accepts 1 and up, so it cannot be given as 0.
  uint32_t everySeconds = 0;
  std::string out;
  std::string exportWhat;
  int64_t fromMs = 0, toMs = 0;
  // Kept apart from the times because 0 is itself a valid time, the start of 1970.
  bool fromGiven = false, toGiven = false;
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
  // Empty until HistoryCommand puts the default path in.
  std::string logPath;
};

// The bounds also protect the callers' casts to uint32_t: with a minimum of 0 or 1, no negative
// number gets through to wrap.
bool ParseNumber(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value) {
  return kvtcommon::ParseDecimal(text, minimum, maximum, kvtcommon::kDigits, value);
}

// Stops at the first bad argument and returns false, with *options filled only up to there, so the
// caller must not go on with it. An option given twice keeps its last value, except for the jobs.
bool ParseOptions(int argc, char** argv, Options* options, std::string* why) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Refuses a second job even if it is the same one, so "--record --record" fails.
    auto job = [&](Options::Job wanted) {
      if (options->job != Options::kNone) {
        *why = "one of --record, --sweep and --export at a time";
        return false;
      }
      options->job = wanted;
      return true;
    };
    // Handled before the check for a value, as the one option that takes none; it may therefore
    // stand last.
    if (option == "--record") {
      if (!job(Options::kRecord)) return false;
      continue;
    }
    // An unknown word at the end of the line lands here as well, which is why the message names
    // both possibilities.
    if (i + 1 >= argc) {
      *why = option + " wants a value, or is not an option";
      return false;
    }
    // Taken as it stands, even if it looks like an option: "--out --record" names a file
    // "--record" and chooses no job.
    const std::string value = argv[++i];
    int64_t number = 0;
    if (option == "--sweep") {
      if (!job(Options::kSweep)) return false;
      if (!ParseSweepRange(value, &options->sweep.range, why)) return false;
    } else if (option == "--export") {
      if (!job(Options::kExport)) return false;
      if (value != "history" && value != "sweeps") {
        *why = "--export " + value + ": history or sweeps";
        return false;
      }
      options->exportWhat = value;
    } else if (option == "--interval") {
      if (!ParseInterval(value, &options->recorder.intervalMs, why)) return false;
    } else if (option == "--retention") {
      if (!ParseRetention(value, &options->recorder.retention, why)) return false;
    } else if (option == "--every") {
      if (!ParseNumber(value, 1, kMaxSweepEverySeconds, &number)) {
        *why = "--every " + value + ": 1 to " + std::to_string(kMaxSweepEverySeconds) + " seconds";
        return false;
      }
      options->everySeconds = static_cast<uint32_t>(number);
    } else if (option == "--settle") {
      if (!ParseNumber(value, 0, kMaxSweepSettleMs, &number)) {
        *why = "--settle " + value + ": 0 to " + std::to_string(kMaxSweepSettleMs) + " ms";
        return false;
      }
      options->sweep.settleMs = static_cast<uint32_t>(number);
    } else if (option == "--out") {
      options->out = value;
    } else if (option == "--log") {
      options->logPath = value;
    } else if (option == "--from" || option == "--to") {
      int64_t ms = 0;
      if (!ParseTimeMs(value, &ms)) {
        *why = option + " " + value + ": ms since 1970 or UTC as 2027-01-04T05:00:00Z";
        return false;
      }
      (option == "--from" ? options->fromMs : options->toMs) = ms;
      (option == "--from" ? options->fromGiven : options->toGiven) = true;
    } else if (option == "--kvt") {
      if (!kvtcommon::ParseHostPort(value, &options->kvtHost, &options->kvtPort)) {
        *why = "--kvt " + value + ": HOST:PORT";
        return false;
      }
    } else {
      *why = "unknown option " + option;
      return false;
    }
  }
  if (options->job == Options::kNone) {
    *why = "--record, --sweep or --export";
    return false;
  }
  // The end of the span is exclusive, so equal times would select nothing and are refused along
  // with reversed ones.
  if (options->job == Options::kExport &&
      (!options->fromGiven || !options->toGiven || options->toMs <= options->fromMs)) {
    *why = "--export wants --from and --to, --to after --from";
    return false;
  }
  return true;
}

// The output file, or standard output for none; closed by the caller.
std::FILE* OpenOut(const std::string& path) {
  if (path.empty()) return stdout;
  return platform::OpenLogFile(path.c_str());
}

int Export(const Options& options, stationlog::StationLog& log, const char* program) {
  std::FILE* out = OpenOut(options.out);
  if (out == nullptr) {
    std::fprintf(stderr, "%s: cannot write %s\n", program, options.out.c_str());
    return 1;
  }
  // A short write is reported as false to the exporter, which hands over its text piece by piece.
  const Sink sink = [out](const std::string& piece) {
    return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  };
  std::string why;
  const bool done = options.exportWhat == "history"
                        ? ExportHistory(log, "", options.fromMs, options.toMs, sink, &why)
                        : ExportSweeps(log, "", options.fromMs, options.toMs, sink, &why);
  // Buffered rows may fail to reach the disk only now, so the close counts as part of the export.
  // It is done even after a failed export; standard output is flushed but left open.
  const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
  if (!done || !closed) {
    std::fprintf(stderr, "%s: the export failed: %s\n", program,
                 done ? "cannot write" : why.c_str());
    return 1;
  }
  return 0;
}

// Returns the exit status. A sweep that fails or rows that cannot be written end the loop with 1,
// while a log that refuses a sweep is only reported.
int Sweeps(const Options& options, LevelReceiver& receiver, stationlog::StationLog& log,
           const std::atomic<bool>& stop, const char* program) {
  std::FILE* out = OpenOut(options.out);
  if (out == nullptr) {
    std::fprintf(stderr, "%s: cannot write %s\n", program, options.out.c_str());
    return 1;
  }
  int result = 0;
  do {
    // Taken before the sweep, so --every counts from start to start: with 60 s and a sweep of 20
    // s, the pause is 40 s. A sweep longer than the period is followed by the next at once.
    const int64_t started = receiver.MonotonicMs();
    stationlog::Sweep sweep;
    std::string why;
    if (!RunSweep(receiver, options.sweep, stop, &sweep, &why)) {
      // A sweep broken off by a stop is a normal end: nothing is printed and the status stays 0.
      if (!stop) {
        std::fprintf(stderr, "%s: the sweep failed: %s\n", program, why.c_str());
        result = 1;
      }
      break;
    }
    const std::string rows = RtlPowerRows(sweep);
    // Flushed after each sweep, so that a reader of the file sees complete sweeps while the loop
    // goes on.
    if (std::fwrite(rows.data(), 1, rows.size(), out) != rows.size() || std::fflush(out) != 0) {
      std::fprintf(stderr, "%s: cannot write the sweep's rows\n", program);
      result = 1;
      break;
    }
    const stationlog::Status status = log.AddSweep(sweep);
    if (!status.ok()) {
      // The rows are in the file; the log is full or unwritable: said, and the sweeps go on.
      std::fprintf(stderr, "%s: the station log did not take the sweep: %s\n", program,
                   status.message.c_str());
    }
    if (options.everySeconds == 0) break;
    const int64_t next = started + int64_t{options.everySeconds} * 1000;
    while (!stop && receiver.MonotonicMs() < next) {
      receiver.Pause(static_cast<uint32_t>(next - receiver.MonotonicMs()));
    }
  } while (!stop);
  if (out != stdout && std::fclose(out) != 0) result = 1;
  return result;
}

}  // namespace

// The only way to the adapter from outside, as its class is local to this file. The caller keeps
// the feed and the flag alive for as long as the result exists.
std::unique_ptr<LevelReceiver> FeedLevelReceiver(kvtclient::ReceiverFeed& feed,
                                                 uint32_t feedIntervalMs,
                                                 const std::atomic<bool>& stop) {
  return std::unique_ptr<LevelReceiver>(new Feed(feed, feedIntervalMs, stop));
}

// Returns the process exit status listed in the usage text.
int HistoryCommand(int argc, char** argv, const char* program, const std::atomic<bool>& stop) {
  // Looked for ahead of the parsing, so help is printed even when other arguments are wrong.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      Usage(stdout, program);
      return 0;
    }
  }
  Options options;
  std::string why;
  if (!ParseOptions(argc, argv, &options, &why)) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    Usage(stderr, program);
    return 2;
  }
  if (options.logPath.empty()) options.logPath = stationlog::DefaultStationLogPath();
  std::string notice;
  stationlog::Status status;
  std::unique_ptr<stationlog::StationLog> log =
      stationlog::StationLog::Open(options.logPath, {}, &notice, &status);
  // Printed before the log is checked, because a notice can come with a log that did open.
  if (!notice.empty()) std::fprintf(stderr, "%s: %s\n", program, notice.c_str());
  if (!log) {
    std::fprintf(stderr, "%s: %s\n", program, status.message.c_str());
    return 1;
  }
  // Needs neither the network nor a receiver, so it works while KVTBridge is not running.
  if (options.job == Options::kExport) return Export(options, *log, program);

  if (!platform::NetStartup()) {
    std::fprintf(stderr, "%s: the network could not be started\n", program);
    return 1;
  }
  kvtclient::FeedOptions feedOptions;
  feedOptions.kvtPort = options.kvtPort;
  feedOptions.client.replyTimeoutMs = kKvtTimeoutMs;
  feedOptions.client.connectAttemptMs = kKvtTimeoutMs;
  // A host name that does not resolve is treated as a bad option, hence 2 and not 1.
  if (!platform::ResolveIPv4(options.kvtHost, &feedOptions.kvtAddress)) {
    std::fprintf(stderr, "%s: cannot resolve %s\n", program, options.kvtHost.c_str());
    return 2;
  }
  kvtclient::ReceiverFeed feed(feedOptions);
  feed.Start();
  int result = 0;
  {
    // Lives in its own block so that the adapter, and the watch it holds on the feed, are gone
    // before the feed is stopped.
    std::unique_ptr<LevelReceiver> receiver = FeedLevelReceiver(feed, feedOptions.intervalMs, stop);
    if (options.job == Options::kRecord) {
      std::printf("%s: recording every %u ms into %s\n", program,
                  static_cast<unsigned>(options.recorder.intervalMs), log->path().c_str());
      // Without this the line could sit in the buffer for the whole recording when standard output
      // is a pipe or a file.
      std::fflush(stdout);
      RecorderCounts counts;
      if (!Record(*receiver, *log, options.recorder, stop, &counts, &why)) {
        std::fprintf(stderr, "%s: the recording stopped: %s\n", program, why.c_str());
        result = 1;
      }
      // Printed after a failed recording too, so the rows written until then are accounted for.
      std::printf("%s: %llu levels read, %llu rows written, %llu intervals without the receiver\n",
                  program, static_cast<unsigned long long>(counts.read),
                  static_cast<unsigned long long>(counts.written),
                  static_cast<unsigned long long>(counts.missed));
    } else {
      // Only a sweep is left here: an export has returned and a missing job was refused by
      // ParseOptions. Nothing else is printed to standard output on this path, since the rows may
      // go there.
      result = Sweeps(options, *receiver, *log, stop, program);
    }
  }
  feed.Stop();
  std::fflush(stdout);
  return result;
}

}  // namespace kvthistory
