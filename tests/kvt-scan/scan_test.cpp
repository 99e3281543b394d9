// The scan's values and decisions: the parsers every host shares (a table of texts), and the
// scanner run on a fake receiver with a band, an S-meter lag and a notification period of its own,
// on a simulated clock, so that each case of the table is the same in every run: which channels
// get hits, how many, how long, and where the receiver is left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kvtbridge/protocol.h"
#include "tests/support/temp_directory.h"
#include "tools/kvt-client/receiver_claim.h"
#include "tools/kvt-scan/hit_log.h"
#include "tools/kvt-scan/scan_job.h"
#include "tools/kvt-scan/scan_options.h"
#include "tools/kvt-scan/scan_receiver.h"
#include "tools/kvt-scan/scanner.h"

namespace kvtscan {
namespace {

// ---- the parsers ------------------------------------------------------------------------------

struct ParseCase {
  std::vector<std::string> arguments;
  bool ok;
  std::string error;  // a part of the error
};

TEST(ScanCommandLineTest, ValuesAndTheirErrors) {
  const ParseCase cases[] = {
      {{"--list", "nets.csv"}, true, ""},
      {{"--range", "118M:137M:25k"}, true, ""},
      {{"--range", "7.0005M:7.001M:100"}, true, ""},
      {{"--range", "7M:1M:1k"}, false, "START is above STOP"},
      {{"--range", "1:10000000:1"}, false, "more than 50000 channels"},
      {{"--range", "1:2"}, false, "START:STOP:STEP"},
      {{"--range", "1.5:2:1"}, false, "START:STOP:STEP"},
      {{"--range", "5000M:5001M:1k"}, false, "START:STOP:STEP"},
      {{"--list", "a", "--range", "1:2:1"}, false, "one of them"},
      {{}, false, "one of them"},
      {{"--range", "1:2:1", "--group", "Air"}, false, "--group: a range has no groups"},
      {{"--list", "a", "--threshold", "-161"}, false, "--threshold -161: not a whole number"},
      {{"--list", "a", "--threshold", "1"}, false, "--threshold 1"},
      {{"--list", "a", "--hysteresis", "41"}, false, "--hysteresis 41"},
      {{"--list", "a", "--hang", "0"}, false, "--hang 0: not a number of seconds"},
      {{"--list", "a", "--hang", "1.2345"}, false, "--hang 1.2345"},
      {{"--list", "a", "--dwell", "0"}, true, ""},
      {{"--list", "a", "--dwell", "3601"}, false, "--dwell 3601"},
      {{"--list", "a", "--settle", "10001"}, false, "--settle 10001"},
      {{"--range", "1:2:1", "--priority-every", "2"}, false, "needs a priority channel"},
      {{"--list", "a", "--kvt", "host"}, false, "--kvt host: expected HOST:PORT"},
      {{"--list"}, false, "--list needs a value"},
      {{"--list", "a", "--bogus"}, false, "unknown option --bogus"},
  };
  for (const ParseCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    CommandLine line;
    std::string error;
    EXPECT_EQ(c.ok, ParseCommandLine(c.arguments, &line, &error)) << error;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
  }
}

TEST(ScanCommandLineTest, TheValuesRead) {
  CommandLine line;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(
      {"--range", "7.0005M:7.001M:100", "--hang", "1.5", "--dwell", "0.25", "--threshold", "-90",
       "--settle", "120", "--stay", "--lockout", "--kvt", "10.0.0.2:4000"},
      &line, &error))
      << error;
  EXPECT_EQ(7000500u, line.startHz);
  EXPECT_EQ(7001000u, line.stopHz);
  EXPECT_EQ(100u, line.stepHz);
  EXPECT_EQ(1500u, line.hangMs);
  EXPECT_EQ(250u, line.dwellMs);
  EXPECT_EQ(-90, line.thresholdDbm);
  EXPECT_EQ(120u, line.settleMs);
  EXPECT_TRUE(line.stay && line.lockoutHits);
  EXPECT_EQ("10.0.0.2", line.kvtHost);
  EXPECT_EQ(4000, line.kvtPort);
  std::vector<Channel> channels;
  std::vector<size_t> places;
  int priority = 0;
  ASSERT_TRUE(ScanChannels(line, MemoryList{}, &channels, &places, &priority, &error));
  ASSERT_EQ(6u, channels.size());
  EXPECT_EQ(7001000u, channels.back().frequencyHz);
  EXPECT_EQ(-1, priority);
}

TEST(ScanChannelsTest, GroupPriorityAndTheirErrors) {
  MemoryList list;
  list.name = "desk";
  list.channels.resize(4);
  const char* groups[] = {"Air", "Marine", "Air", "Air"};
  for (size_t i = 0; i < 4; ++i) {
    list.channels[i].frequencyHz = 100000000 + i * 25000;
    list.channels[i].name = "ch" + std::to_string(i);
    list.channels[i].group = groups[i];
  }
  list.channels[3].priority = true;
  ScanJob job;
  job.list = "desk";
  job.group = "Air";
  std::vector<Channel> channels;
  std::vector<size_t> places;
  int priority = -1;
  std::string why;
  ASSERT_TRUE(ScanChannels(job, list, &channels, &places, &priority, &why)) << why;
  EXPECT_EQ((std::vector<size_t>{0, 2, 3}), places);
  EXPECT_EQ(2, priority);  // the list's own
  job.priority = "100050000";
  ASSERT_TRUE(ScanChannels(job, list, &channels, &places, &priority, &why)) << why;
  EXPECT_EQ(1, priority);
  job.priority = "ch1";  // in the list, not in the group
  EXPECT_FALSE(ScanChannels(job, list, &channels, &places, &priority, &why));
  EXPECT_NE(std::string::npos, why.find("no channel ch1")) << why;
  job.priority.clear();
  job.group = "Land";
  EXPECT_FALSE(ScanChannels(job, list, &channels, &places, &priority, &why));
  EXPECT_NE(std::string::npos, why.find("no channel in the group Land")) << why;
}

TEST(HitCsvTest, TimesInUtcAndTextAFormulaCannotTakeOver) {
  stationlog::Hit hit;
  hit.startMs = 1799035193871;  // 2027-01-04T03:59:53.871Z
  hit.endMs = hit.startMs + 2500;
  hit.frequencyHz = 7010000;
  hit.channel = "=HYPERLINK(\"x\"),y";
  hit.mode = "AM";
  hit.peakDbm = -59;
  hit.meanDbm = -60.25;
  EXPECT_EQ(
      "2027-01-04T03:59:53.871Z,2027-01-04T03:59:56.371Z,7010000,"
      "\"'=HYPERLINK(\"\"x\"\"),y\",AM,-59,-60.2,2.500",
      HitCsvLine(hit));
  EXPECT_EQ("1970-01-01T00:00:00.000Z", UtcText(0));
  EXPECT_EQ("2000-02-29T23:59:59.999Z", UtcText(951868799999));
}

// A log that cannot be opened, or that fills up, ends that output with one message; the CSV goes
// on, and so would the scan.
// A folder of the test's own, removed (and the temporary folder given back) at its end.
class OwnFolder {
 public:
  explicit OwnFolder(const std::string& prefix)
      : before_(platform::TempDirectory()), dir_(testing_support::MakeOwnTempDirectory(prefix)) {}
  ~OwnFolder() {
    testing_support::RemoveOwnTempDirectory(dir_);
    platform::SetTempDirectoryForTesting(before_);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  const std::string before_;
  const std::filesystem::path dir_;
};

TEST(HitLogTest, AFullOrMissingStationLogStopsOnlyTheLogging) {
  const OwnFolder own("kvt-scan-hits-");
  const std::filesystem::path& dir = own.path();
  ASSERT_FALSE(dir.empty());
  stationlog::Hit hit;
  hit.startMs = 1799035193871;
  hit.endMs = hit.startMs + 1000;
  hit.frequencyHz = 7010000;
  hit.channel = std::string(200, 'x');
  {
    // A folder that cannot be made: a file stands where it would be.
    std::FILE* blocker = std::fopen((dir / "file").string().c_str(), "wb");
    ASSERT_NE(nullptr, blocker);
    std::fclose(blocker);
    std::vector<std::string> said;
    HitLog log((dir / "file" / "station.db").string(), (dir / "a.csv").string(),
               [&said](const std::string& text) { said.push_back(text); });
    EXPECT_EQ(nullptr, log.log());
    ASSERT_EQ(1u, said.size());
    EXPECT_NE(std::string::npos, said[0].find("cannot be opened")) << said[0];
    log.Add(hit);
    log.Add(hit);
    EXPECT_EQ(1u, said.size());
  }
  {
    // A log bounded to a few pages beyond its tables (15 pages empty) fills up: said once, and the
    // CSV keeps every hit.
    std::vector<std::string> said;
    stationlog::OpenOptions small;
    small.maxPages = 17;
    HitLog log((dir / "small.db").string(), (dir / "b.csv").string(),
               [&said](const std::string& text) { said.push_back(text); }, small);
    ASSERT_NE(nullptr, log.log());
    for (int i = 0; i < 400; ++i) log.Add(hit);
    EXPECT_EQ(nullptr, log.log());
    ASSERT_EQ(1u, said.size());
    EXPECT_NE(std::string::npos, said[0].find("the disk is full")) << said[0];
  }
  for (const char* name : {"a.csv", "b.csv"}) {
    std::FILE* csv = std::fopen((dir / name).string().c_str(), "rb");
    ASSERT_NE(nullptr, csv);
    int lines = 0;
    for (int c = std::fgetc(csv); c != EOF; c = std::fgetc(csv)) lines += c == '\n' ? 1 : 0;
    std::fclose(csv);
    EXPECT_EQ(std::string(name) == "a.csv" ? 3 : 401, lines) << name;
  }
}

// Two jobs of one program (kvt-hub's) claim a receiver as two programs do: the second is told the
// first's job, a receiver elsewhere is free, and the end of the first frees it.
TEST(ReceiverClaimTest, OneJobPerReceiverInOneProcessToo) {
  const OwnFolder own("kvt-scan-claim-");
  const std::filesystem::path& dir = own.path();
  ASSERT_FALSE(dir.empty());
  const std::string folder = dir.string() + "/";
  using Claim = kvtclient::ReceiverClaim;
  Claim::Outcome outcome;
  std::string holder;
  std::unique_ptr<Claim> first = Claim::Take(
      0x7F000001, kvtbridge::kPort, "kvt-scan: scanning the list nets", folder, &outcome, &holder);
  ASSERT_EQ(Claim::Outcome::Taken, outcome) << holder;
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(nullptr,
            Claim::Take(0x7F000001, kvtbridge::kPort, "kvt-follow", folder, &outcome, &holder));
  EXPECT_EQ(Claim::Outcome::Held, outcome);
  EXPECT_EQ("kvt-scan: scanning the list nets (process " +
                std::to_string(platform::CurrentProcessId()) + ")",
            holder);
  std::unique_ptr<Claim> other =
      Claim::Take(0x7F000001, kvtbridge::kPort + 1, "kvt-follow", folder, &outcome, &holder);
  EXPECT_EQ(Claim::Outcome::Taken, outcome) << holder;
  first.reset();
  std::unique_ptr<Claim> again =
      Claim::Take(0x7F000001, kvtbridge::kPort, "kvt-follow", folder, &outcome, &holder);
  EXPECT_EQ(Claim::Outcome::Taken, outcome) << holder;
  again.reset();
  other.reset();
  // A folder that cannot be made (a file stands where it would be): the claim cannot be
  // checked, and says why.
  std::FILE* blocker = std::fopen((dir / "blocked").string().c_str(), "wb");
  ASSERT_NE(nullptr, blocker);
  std::fclose(blocker);
  EXPECT_EQ(nullptr, Claim::Take(0x7F000001, kvtbridge::kPort, "kvt-follow", folder + "blocked/",
                                 &outcome, &holder));
  EXPECT_EQ(Claim::Outcome::Unchecked, outcome);
  EXPECT_NE(std::string::npos, holder.find("cannot be made")) << holder;
}

// ---- the scanner on a fake receiver -------------------------------------------------------------

struct FakeSignal {
  int32_t dbm;
  uint32_t onMs = 0, offMs = 0;  // keyed from time 0; offMs 0: steady
};

// A receiver whose S-meter shows, at each notification, the band as it was `lagMs` before, and
// whose sets are carried out at the next notification, on a clock that moves only as the scanner
// waits. The scan is stopped once the clock passes `endMs`.
class FakeReceiver : public ScanReceiver {
 public:
  FakeReceiver(std::map<uint64_t, FakeSignal> band, uint32_t lagMs, uint32_t tickMs, int64_t endMs,
               std::atomic<bool>& stop)
      : band_(std::move(band)), lagMs_(lagMs), tickMs_(tickMs), endMs_(endMs), stop_(stop) {
    tunings_.push_back({0, 9650000});
  }

  int64_t NowMs() override { return now_; }
  Result Current(Tuning* tuning) override {
    tuning->frequencyHz = frequency_;
    tuning->mode = "USB";
    tuning->bandwidthHz = 0;
    return Result::Done;
  }
  Result Tune(const Tuning& wanted, int64_t* reportedMs) override {
    if (wanted.frequencyHz > 50000000) return Result::Refused;
    Advance(tickMs_ - now_ % tickMs_);  // at the next notification
    frequency_ = wanted.frequencyHz;
    tunings_.push_back({now_, frequency_});
    Advance(1);  // the feed sees it
    *reportedMs = now_;
    ++tunes_[frequency_];
    return Result::Done;
  }
  Result Read(int64_t notBeforeMs, Reading* reading) override {
    Advance(std::max<int64_t>(notBeforeMs - now_, 0) + 10);  // the feed's next poll
    // The level of the last notification, which showed the band `lagMs` before it.
    const int64_t notified = now_ - now_ % tickMs_;
    reading->ms = now_;
    reading->dbm = LevelAt(notified - lagMs_);
    reading->frequencyHz = frequency_;
    reading->mode = "USB";
    return Result::Done;
  }
  void Pause(uint32_t ms) override { Advance(ms); }

  uint64_t frequency() const { return frequency_; }
  int tunes(uint64_t hz) const {
    const auto found = tunes_.find(hz);
    return found == tunes_.end() ? 0 : found->second;
  }

 private:
  void Advance(int64_t ms) {
    now_ += ms;
    if (now_ >= endMs_) stop_ = true;
  }
  int32_t LevelAt(int64_t ms) const {
    uint64_t tuned = tunings_.front().hz;
    for (const auto& tuning : tunings_) {
      if (tuning.ms <= ms) tuned = tuning.hz;
    }
    const auto found = band_.find(tuned);
    if (found == band_.end() || ms < 0) return -120;
    const FakeSignal& s = found->second;
    if (s.offMs > 0 && ms % (s.onMs + s.offMs) >= s.onMs) return -120;
    return s.dbm;
  }

  struct Tuned {
    int64_t ms;
    uint64_t hz;
  };
  const std::map<uint64_t, FakeSignal> band_;
  const uint32_t lagMs_, tickMs_;
  const int64_t endMs_;
  std::atomic<bool>& stop_;
  int64_t now_ = 0;
  uint64_t frequency_ = 9650000;
  std::vector<Tuned> tunings_;
  std::map<uint64_t, int> tunes_;
};

constexpr uint64_t kA = 7000000, kStrong = 7010000, kC = 7020000, kKeyed = 7030000, kD = 7040000,
                   kBeyond = 60000000;

std::vector<Channel> Channels(const std::vector<uint64_t>& frequencies) {
  std::vector<Channel> channels;
  for (const uint64_t hz : frequencies) {
    Channel channel;
    channel.frequencyHz = hz;
    channel.name = std::to_string(hz);
    channels.push_back(channel);
  }
  return channels;
}

struct ScanCase {
  const char* name;
  std::vector<uint64_t> frequencies;
  std::vector<uint64_t> lockedOut;
  int priority;
  MachineOptions options;
  bool stay;
  std::map<uint64_t, int> minimumHits;  // every channel with hits, and at least how many
  bool silentHeard;                     // instead: a silent channel has hits (misattribution)
  uint64_t leftOn;                      // where the receiver is at the end
  int64_t maxHitMs;                     // no hit lasts longer (0: no bound)
};

MachineOptions Options(uint32_t settleMs, uint32_t hangMs, uint32_t dwellMs = 0,
                       uint32_t priorityEveryMs = 0, bool lockoutHits = false) {
  MachineOptions options;
  options.thresholdDbm = -90;
  options.settleMs = settleMs;
  options.hangMs = hangMs;
  options.dwellMs = dwellMs;
  options.priorityEveryMs = priorityEveryMs;
  options.lockoutHits = lockoutHits;
  return options;
}

TEST(ScannerTest, TableOfScansOverABandWithALag) {
  // 200 ms of lag, notifications every 100 ms: a strong steady carrier, a keyed one (on 1.5 s of
  // every 5 s), silent channels between them; each scan runs 30 s of the fake's clock.
  const std::map<uint64_t, FakeSignal> band = {{kStrong, {-50}}, {kKeyed, {-70, 1500, 3500}}};
  const std::vector<uint64_t> all = {kA, kStrong, kC, kKeyed, kD};
  const ScanCase cases[] = {
      {"active channels only, resumed after the hang",
       all,
       {},
       -1,
       Options(350, 500, 1000),
       false,
       {{kStrong, 5}, {kKeyed, 3}},
       false,
       9650000,
       1500 + 600},
      {"a settle shorter than the lag hears the old channel on the new",
       all,
       {},
       -1,
       Options(0, 500, 1000),
       false,
       {},
       true,
       9650000,
       0},
      {"a settle short of the lag by less than a notification is still wrong",
       all,
       {},
       -1,
       Options(150, 500, 1000),
       false,
       {},
       true,
       9650000,
       0},
      {"the list's lockout is skipped",
       all,
       {kStrong},
       -1,
       Options(350, 500),
       false,
       {{kKeyed, 4}},
       false,
       9650000,
       1500 + 600},
      {"a hit locks its channel out",
       all,
       {},
       -1,
       Options(350, 500, 1000, 0, true),
       false,
       {{kStrong, 1}, {kKeyed, 1}},
       false,
       9650000,
       0},
      {"the priority channel is looked at during a hit elsewhere",
       all,
       {},
       3,
       Options(350, 500, 0, 1000),
       false,
       {{kStrong, 3}, {kKeyed, 3}},
       false,
       9650000,
       0},
      {"stay: stopped during a hit, the receiver stays on it",
       {kA, kStrong},
       {},
       -1,
       Options(350, 500),
       true,
       {{kStrong, 1}},
       false,
       kStrong,
       0},
      {"a channel beyond the receiver is left out",
       {kBeyond, kStrong},
       {},
       -1,
       Options(350, 500, 1000),
       false,
       {{kStrong, 5}},
       false,
       9650000,
       0},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    FakeReceiver receiver(band, 200, 100, 30000, stop);
    std::vector<Channel> channels = Channels(c.frequencies);
    for (Channel& channel : channels) {
      for (const uint64_t hz : c.lockedOut) channel.lockout |= hz == channel.frequencyHz;
    }
    std::map<uint64_t, int> hits;
    int64_t longest = 0;
    std::vector<std::string> said;
    ScannerOptions options;
    options.machine = c.options;
    options.stay = c.stay;
    options.report = [&said](const std::string& text) { said.push_back(text); };
    options.hit = [&](const stationlog::Hit& hit) {
      ++hits[hit.frequencyHz];
      longest = std::max(longest, hit.endMs - hit.startMs);
      EXPECT_LE(hit.startMs, hit.endMs);
      EXPECT_GE(hit.peakDbm, hit.meanDbm);
    };
    Scanner scanner(receiver, channels, c.priority, options);
    scanner.Run(stop);
    if (c.silentHeard) {
      EXPECT_GT(hits[kA] + hits[kC] + hits[kD], 0);
    } else {
      for (const auto& [hz, count] : hits) {
        EXPECT_TRUE(c.minimumHits.count(hz)) << hz << " has " << count << " hits";
      }
    }
    for (const auto& [hz, minimum] : c.minimumHits) EXPECT_GE(hits[hz], minimum) << hz;
    EXPECT_EQ(c.leftOn, receiver.frequency());
    if (c.maxHitMs > 0) {
      EXPECT_LE(longest, c.maxHitMs);
    }
    for (const uint64_t hz : c.lockedOut) EXPECT_EQ(0, receiver.tunes(hz));
  }
}

TEST(ScannerTest, EveryChannelLockedOutEndsTheScan) {
  std::atomic<bool> stop{false};
  FakeReceiver receiver({{kStrong, {-50}}}, 200, 100, 30000, stop);
  ScannerOptions options;
  options.machine = Options(350, 500, 500, 0, true);
  std::vector<std::string> said;
  options.report = [&said](const std::string& text) { said.push_back(text); };
  size_t lockedOut = 99;
  options.lockedOut = [&lockedOut](size_t index) { lockedOut = index; };
  Scanner scanner(receiver, Channels({kA, kStrong}), -1, options);
  // The silent channel never gets a hit, so the scan goes on until stopped; the strong one is
  // locked out after its one hit.
  EXPECT_EQ(Scanner::End::Stopped, scanner.Run(stop));
  EXPECT_EQ(1u, lockedOut);
  EXPECT_EQ(1, receiver.tunes(kStrong));
  std::atomic<bool> stop2{false};
  FakeReceiver lone({{kStrong, {-50}}}, 200, 100, 30000, stop2);
  Scanner single(lone, Channels({kStrong}), -1, options);
  EXPECT_EQ(Scanner::End::NothingLeft, single.Run(stop2));
  EXPECT_FALSE(stop2);
  EXPECT_EQ(9650000u, lone.frequency());
}

}  // namespace
}  // namespace kvtscan
