// kvt-scan: scans a list of channels (a file in CHIRP's, gqrx's, SDR#'s or SDR++'s format, or a
// list of the station log) or a range over the receiver feed, stops on each channel whose level
// passes the threshold, and logs every hit; with --record, --sweep or --export it runs one of the
// level history's jobs instead (history_command.h).
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/stop_handler.h"
#include "platform/threads.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-scan/history_command.h"
#include "tools/kvt-scan/scan_options.h"
#include "tools/kvt-scan/scan_run.h"

namespace {

constexpr uint32_t kKvtTimeoutMs = 1000;
constexpr uint32_t kKvtConnectBudgetMs = 2000;
// The feed asks for the level this often while the scan runs: a reading comes within a small part
// of the settling time.
constexpr uint32_t kScanPollMs = 25;
// A stop waits for one set of the receiver and the return to where it was.
constexpr uint32_t kStopGraceMs = 4 * kvtclient::kSetWaitMs + 2000;

std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-scan (--list FILE|NAME [--group G] | --range START:STOP:STEP)\n"
      "                [--threshold DBM] [--hysteresis DB] [--hang S] [--dwell S]\n"
      "                [--lockout] [--priority CHANNEL [--priority-every S]] [--settle MS]\n"
      "                [--stay] [--hits FILE.csv] [--log PATH] [--kvt HOST:PORT]\n"
      "       kvt-scan --record | --sweep START:STOP:STEP | --export history|sweeps ...\n"
      "What is scanned:\n"
      "  --list FILE|NAME    a file of channels from CHIRP, gqrx, SDR# or SDR++ (found by\n"
      "                      its content), or a list of the station log by its name\n"
      "  --group G           only the list's channels of group G\n"
      "  --range START:STOP:STEP  every STEP from START to STOP, in Hz or with k or M\n"
      "                      (118M:137M:25k)\n"
      "Options:\n"
      "  --threshold DBM     a channel at or above this level is a hit (default %d)\n"
      "  --hysteresis DB     during a hit, the signal is there down to the threshold less\n"
      "                      this (default %u)\n"
      "  --hang S            a hit ends once its signal has been gone S seconds, and the\n"
      "                      scan goes on (default %.1f)\n"
      "  --dwell S           a hit ends after S seconds however active (default 0: never)\n"
      "  --lockout           a channel is locked out once a hit on it ends (in the station\n"
      "                      log's list too); the list's own lockouts are always skipped\n"
      "  --priority CHANNEL  the channel (a name, or a frequency in Hz) to look back at;\n"
      "                      default: the list's priority channel\n"
      "  --priority-every S  look at the priority channel every S seconds, also during a\n"
      "                      hit elsewhere (default 0: only in its turn)\n"
      "  --settle MS         levels are not counted until MS after the receiver reports a\n"
      "                      new channel (default %u)\n"
      "  --stay              stopped during a hit, leave the receiver on it\n"
      "  --hits FILE.csv     also write every hit into this CSV file\n"
      "  --log PATH          the station log (default %s)\n"
      "  --kvt HOST:PORT     KVTBridge to steer (default 127.0.0.1:%u)\n"
      "\n"
      "--record, --sweep and --export are the level history's jobs: \"kvt-scan --record\n"
      "--help\" says their options.\n"
      "\n"
      "It runs until Ctrl-C, SIGTERM or the close of its console window, or until every\n"
      "channel is locked out, and then puts the receiver back where it was.\n"
      "exit status: 0 after the scan, 1 when it cannot start (a list that cannot be read,\n"
      "the receiver held by another job), 2 for a bad option\n",
      kvtscan::kDefaultThresholdDbm, kvtscan::kDefaultHysteresisDb,
      kvtscan::kDefaultHangMs / 1000.0, kvtscan::kDefaultSettleMs, "the user's station.db",
      static_cast<unsigned>(kvtbridge::kPort));
}

void Say(const std::string& text) {
  std::printf("kvt-scan: %s\n", text.c_str());
  std::fflush(stdout);
}

// A level history's job (--record, --sweep, --export) rather than a scan: it reads its own options.
bool IsHistoryJob(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--record" || option == "--sweep" || option == "--export") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsHistoryJob(argc, argv)) {
    platform::SetStopHandler(OnStop, kStopGraceMs);
    const int result = kvthistory::HistoryCommand(argc, argv, "kvt-scan", g_stop);
    platform::StopHandled();
    return result;
  }
  kvtscan::CommandLine line;
  std::string error;
  if (!kvtscan::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &line, &error)) {
    std::fprintf(stderr, "kvt-scan: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  if (line.help) {
    Usage(stdout);
    return 0;
  }
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "kvt-scan: the network could not be started\n");
    return 1;
  }
  uint32_t kvtAddress = 0;
  if (!platform::ResolveIPv4(line.kvtHost, &kvtAddress)) {
    std::fprintf(stderr, "kvt-scan: --kvt: cannot resolve %s\n", line.kvtHost.c_str());
    return 2;
  }
  kvtclient::FeedOptions feedOptions =
      kvtclient::BridgeFeedOptions(kvtAddress, line.kvtPort, kKvtTimeoutMs, kKvtConnectBudgetMs);
  feedOptions.intervalMs = kScanPollMs;
  kvtclient::ReceiverFeed feed(feedOptions);
  platform::SetStopHandler(OnStop, kStopGraceMs);
  feed.Start();
  kvtscan::ScanRun run(feed, kScanPollMs, kvtAddress, line.kvtPort, line, Say);
  kvtscan::ScanRun::Failure failure;
  if (!run.Start(&error, &failure)) {
    std::fprintf(stderr, "kvt-scan: %s%s\n",
                 failure == kvtscan::ScanRun::Failure::List ? "--list " : "", error.c_str());
    feed.Stop();
    return 1;
  }
  while (!g_stop && run.Running()) platform::SleepMs(100);
  run.Stop();
  feed.Stop();
  Say("stopped");
  platform::StopHandled();
  platform::NetCleanup();
  return 0;
}
