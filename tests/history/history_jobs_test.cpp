// The history's jobs against a fake receiver on a clock of the test's own: the recorder's rows on
// the interval's grid, gaps while the receiver is away, a clock set back; the sweep's reading of
// a level only once it belongs to its step, the receiver put back; rtl_power's rows as rtl_power
// writes them; the command line's values and their bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "platform/files.h"
#include "tests/support/temp_directory.h"
#include "tools/kvt-scan/history_export.h"
#include "tools/kvt-scan/recorder.h"
#include "tools/kvt-scan/sweep.h"

namespace kvthistory {
namespace {

// A receiver whose level is `level(hz, ms)`, reachable unless `away(ms)`; a tune is reported
// 100 ms after it is asked, and the reports a poll carries are 50 ms old.
class FakeReceiver : public LevelReceiver {
 public:
  std::function<int32_t(uint64_t hz, int64_t ms)> level = [](uint64_t, int64_t) { return -100; };
  std::function<bool(int64_t ms)> away = [](int64_t) { return false; };
  std::function<void()> onPause = [] {};
  uint64_t hz = 9650000;
  int64_t mono = 0;
  int64_t unixOffset = 1799000000000;
  std::vector<uint64_t> tunes;
  uint64_t refused = 0;   // a frequency the receiver does not take (0: none)
  int staleReadings = 0;  // readings after each tune that still carry the frequency before
  std::vector<int64_t> reports, firstReadAfter;
  int moveAfterTunes = -1;  // another client moves the receiver after this many tunes

  int64_t MonotonicMs() override { return mono; }
  int64_t UnixMs() override { return mono + unixOffset; }
  Result Latest(LevelReading* reading) override {
    if (away(mono)) return Result::Lost;
    Fill(reading);
    return Result::Done;
  }
  Result Tune(uint64_t wanted, int64_t* reportedMs) override {
    if (refused != 0 && wanted == refused) return Result::Refused;
    tunes.push_back(wanted);
    mono += 100;
    previous_ = hz;
    hz = wanted;
    stale_ = staleReadings;
    fresh_ = true;
    reports.push_back(mono);
    if (moveAfterTunes >= 0 && static_cast<int>(tunes.size()) > moveAfterTunes) hz = 1000000;
    *reportedMs = mono;
    return Result::Done;
  }
  Result ReadAfter(int64_t notBeforeMs, LevelReading* reading) override {
    if (fresh_) firstReadAfter.push_back(notBeforeMs);
    fresh_ = false;
    if (mono < notBeforeMs) mono = notBeforeMs;
    mono += 50;
    const Result result = Latest(reading);
    if (result == Result::Done && stale_ > 0) {
      --stale_;
      reading->frequencyHz = previous_;
      reading->dbm = -1;
    }
    return result;
  }
  void Pause(uint32_t ms) override {
    mono += ms;
    onPause();
  }

 private:
  uint64_t previous_ = 0;
  int stale_ = 0;
  bool fresh_ = false;
  void Fill(LevelReading* reading) {
    reading->receiver = "G33DDC 1";
    reading->frequencyHz = hz;
    reading->mode = "AM";
    reading->dbm = level(hz, mono - 50);
    reading->monoMs = mono;
  }
};

class HistoryJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeOwnTempDirectory("history-jobs-test-");
    ASSERT_FALSE(dir_.empty());
    stationlog::Status status;
    std::string notice;
    log_ = stationlog::StationLog::Open((dir_ / "station.db").string(), {}, &notice, &status);
    ASSERT_TRUE(log_) << status.message;
  }
  void TearDown() override {
    log_.reset();
    testing_support::RemoveOwnTempDirectory(dir_);
  }
  std::vector<stationlog::LevelRow> Rows() {
    std::vector<stationlog::LevelRow> rows;
    EXPECT_TRUE(log_->Levels("", 0, INT64_MAX, 0, 0, stationlog::kMaxLevelsPerQuery, &rows).ok());
    return rows;
  }

  std::filesystem::path dir_;
  std::unique_ptr<stationlog::StationLog> log_;
};

TEST_F(HistoryJobsTest, TheRecorderWritesOneRowAnIntervalOnItsGridAndGapsWhileAway) {
  FakeReceiver receiver;
  receiver.unixOffset += 37;  // off the grid
  receiver.level = [](uint64_t, int64_t ms) { return static_cast<int32_t>(-100 + ms / 1000); };
  receiver.away = [](int64_t ms) { return ms >= 3000 && ms < 6000; };
  std::atomic<bool> stop{false};
  receiver.onPause = [&] { stop = receiver.mono >= 10000; };
  RecorderOptions options;
  options.intervalMs = 500;
  RecorderCounts counts;
  std::string why;
  ASSERT_TRUE(Record(receiver, *log_, options, stop, &counts, &why)) << why;
  const std::vector<stationlog::LevelRow> rows = Rows();
  // 0 to 10 s at 500 ms, less the 3 s away: 14 rows, all written before Record returned.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(counts.written, 14u);
  EXPECT_EQ(counts.missed, 6u);
  for (const stationlog::LevelRow& row : rows) {
    EXPECT_EQ(row.timeMs % 500, 0);
    const int64_t mono = row.timeMs - receiver.unixOffset + 37;
    EXPECT_FALSE(mono >= 3000 && mono < 6000) << row.timeMs;
    EXPECT_EQ(row.levelDbm, -100 + (mono - 50) / 1000);
  }
}

// The clock set back by 2 s: the rows at times already recorded are not written again, the others
// follow in time order; a second recorder of the same receiver adds nothing.
TEST_F(HistoryJobsTest, AClockSetBackNeitherReordersNorRepeatsRows) {
  FakeReceiver receiver;
  std::atomic<bool> stop{false};
  const int64_t start = receiver.unixOffset;
  receiver.onPause = [&] {
    if (receiver.mono == 5000) receiver.unixOffset -= 2000;
    stop = receiver.mono >= 8000;
  };
  RecorderCounts counts;
  std::string why;
  ASSERT_TRUE(Record(receiver, *log_, RecorderOptions{}, stop, &counts, &why)) << why;
  std::vector<stationlog::LevelRow> rows = Rows();
  ASSERT_EQ(rows.size(), 6u);  // 0..5 s, then 3..5 s again (left out), then 6 s
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].timeMs, start + int64_t(i) * 1000);

  FakeReceiver second;
  std::atomic<bool> stopSecond{false};
  second.onPause = [&] { stopSecond = second.mono >= 4000; };
  RecorderCounts again;
  ASSERT_TRUE(Record(second, *log_, RecorderOptions{}, stopSecond, &again, &why)) << why;
  EXPECT_EQ(again.written, 0u);
  EXPECT_EQ(Rows().size(), 6u);
}

TEST_F(HistoryJobsTest, TheRecorderPrunesWhatIsBeyondItsRetentionAsItGoes) {
  std::vector<stationlog::LevelRow> old;
  FakeReceiver receiver;
  for (int i = 0; i < 5000; ++i) {
    stationlog::LevelRow row;
    row.receiver = "G33DDC 1";
    row.timeMs = receiver.unixOffset - 3 * 86400000LL + i * 1000;
    row.mode = "AM";
    old.push_back(row);
  }
  ASSERT_TRUE(log_->AddLevels(old).ok());
  std::atomic<bool> stop{false};
  receiver.onPause = [&] { stop = receiver.mono >= 3000; };
  RecorderOptions options;
  options.retention.days = 1;
  RecorderCounts counts;
  std::string why;
  ASSERT_TRUE(Record(receiver, *log_, options, stop, &counts, &why)) << why;
  EXPECT_GE(counts.pruned, 3u);  // 5000 rows are three batches
  EXPECT_EQ(Rows().size(), 3u);  // at 0, 1 and 2 s
}

TEST_F(HistoryJobsTest, ASweepReadsEachStepOnceItBelongsAndPutsTheReceiverBack) {
  FakeReceiver receiver;
  // The first reading after each tune still carries the step before (a poll under way at the
  // report); the sweep must wait for one of its own step.
  receiver.staleReadings = 1;
  receiver.level = [](uint64_t hz, int64_t) {
    return static_cast<int32_t>(-100 - static_cast<int64_t>((hz - 7000000) / 25000));
  };
  std::atomic<bool> stop{false};
  SweepOptions options;
  std::string why;
  ASSERT_TRUE(ParseSweepRange("7M:7.1M:25k", &options.range, &why)) << why;
  options.settleMs = 350;
  stationlog::Sweep sweep;
  ASSERT_TRUE(RunSweep(receiver, options, stop, &sweep, &why)) << why;
  EXPECT_EQ(sweep.lowHz, 7000000u);
  EXPECT_EQ(sweep.highHz, 7100000u);
  EXPECT_EQ(sweep.stepHz, 25000u);
  EXPECT_EQ(sweep.levels, (std::vector<float>{-100, -101, -102, -103, -104}));
  EXPECT_EQ(sweep.receiver, "G33DDC 1");
  EXPECT_EQ(receiver.tunes,
            (std::vector<uint64_t>{7000000, 7025000, 7050000, 7075000, 7100000, 9650000}));
  EXPECT_EQ(receiver.hz, 9650000u);
  // Each step's first reading was asked for no sooner than its report plus the settling.
  ASSERT_EQ(receiver.firstReadAfter.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(receiver.firstReadAfter[i], receiver.reports[i] + 350) << i;
  }
  ASSERT_TRUE(log_->AddSweep(sweep).ok());
}

TEST_F(HistoryJobsTest, ASweepThatCannotReadAStepFailsAndStillPutsTheReceiverBack) {
  SweepOptions options;
  ASSERT_TRUE(ParseSweepRange("7M:7.1M:25k", &options.range, nullptr));
  std::atomic<bool> stop{false};
  stationlog::Sweep sweep;
  std::string why;
  {
    FakeReceiver moved;
    moved.moveAfterTunes = 2;
    EXPECT_FALSE(RunSweep(moved, options, stop, &sweep, &why));
    EXPECT_NE(why.find("moved"), std::string::npos) << why;
    EXPECT_EQ(moved.tunes.back(), 9650000u);
  }
  {
    FakeReceiver edge;
    edge.refused = 7075000;
    EXPECT_FALSE(RunSweep(edge, options, stop, &sweep, &why));
    EXPECT_NE(why.find("7075000"), std::string::npos) << why;
    EXPECT_EQ(edge.tunes.back(), 9650000u);
  }
  {
    FakeReceiver lost;
    lost.away = [](int64_t ms) { return ms > 300; };
    EXPECT_FALSE(RunSweep(lost, options, stop, &sweep, &why));
    EXPECT_NE(why.find("lost"), std::string::npos) << why;
    EXPECT_EQ(lost.tunes.back(), 9650000u);
  }
}

TEST(RtlPowerRowsTest, ASweepIsWrittenAsRtlPowerWritesAPass) {
  stationlog::Sweep sweep;
  sweep.startMs = 1799036633000;  // 2027-01-04 04:23:53 UTC
  sweep.lowHz = 7000000;
  sweep.stepHz = 5000;
  sweep.levels = {-120.0f, -40.5f, -119.25f};
  sweep.highHz = 7010000;
  const std::string rows = RtlPowerRows(sweep);
  std::tm local{};
  ASSERT_TRUE(platform::LocalCalendarTime(1799036633, &local));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d, %H:%M:%S", &local);
  EXPECT_EQ(rows,
            std::string(stamp) + ", 7000000, 7010000, 5000.00, 1, -120.00, -40.50, -119.25\n");

  // A wide sweep: rows of kRtlPowerRowSteps levels, each row's low one step above the last's high.
  sweep.levels.assign(kRtlPowerRowSteps * 2 + 3, -90.0f);
  sweep.highHz = sweep.lowHz + sweep.stepHz * (sweep.levels.size() - 1);
  const std::string wide = RtlPowerRows(sweep);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = wide.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(wide.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(", 12120000, 17235000, 5000.00, 1, -90.00"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(", 17240000, 17250000, 5000.00, 1, -90.00, -90.00, -90.00"),
            std::string::npos)
      << lines[2];
}

TEST(HistoryValuesTest, RangesIntervalsRetentionsAndTimesAreReadWithinTheirBounds) {
  SweepRange range;
  std::string why;
  ASSERT_TRUE(ParseSweepRange("88M:108M:100k", &range, &why)) << why;
  EXPECT_EQ(range.startHz, 88000000u);
  EXPECT_EQ(range.stopHz, 108000000u);
  EXPECT_EQ(range.stepHz, 100000u);
  EXPECT_EQ(range.Steps(), 201u);
  ASSERT_TRUE(ParseSweepRange("7.0505M:7050600:12.5k", &range, &why)) << why;
  EXPECT_EQ(range.startHz, 7050500u);
  EXPECT_EQ(range.stepHz, 12500u);
  for (const char* bad : {"", "7M", "7M:8M", "7M:8M:0", "8M:7M:1k", "0:1M:1k", "7M:8M:1k:2",
                          "7.0000001M:8M:1k", "1G:5G:1M", "1:4294967295:1", "-1:5:1", "7M:8M:1x"}) {
    EXPECT_FALSE(ParseSweepRange(bad, &range, &why)) << bad;
  }
  uint32_t ms = 0;
  ASSERT_TRUE(ParseInterval("2s", &ms, &why));
  EXPECT_EQ(ms, 2000u);
  ASSERT_TRUE(ParseInterval("100", &ms, &why));
  EXPECT_EQ(ms, 100u);
  for (const char* bad : {"99", "61m", "1h", "", "1.5s", "-1s"}) {
    EXPECT_FALSE(ParseInterval(bad, &ms, &why)) << bad;
  }
  stationlog::Retention retention;
  ASSERT_TRUE(ParseRetention("7d", &retention, &why));
  EXPECT_EQ(retention.days, 7u);
  ASSERT_TRUE(ParseRetention("500MB", &retention, &why));
  EXPECT_EQ(retention.megabytes, 500u);
  EXPECT_EQ(retention.days, 0u);
  for (const char* bad : {"0d", "7", "3661d", "7w", "500mb"}) {
    EXPECT_FALSE(ParseRetention(bad, &retention, &why)) << bad;
  }
  int64_t t = 0;
  ASSERT_TRUE(ParseTimeMs("2027-01-04T05:00:00Z", &t));
  EXPECT_EQ(t, 1799038800000);
  ASSERT_TRUE(ParseTimeMs("2027-01-04T05:00:01.250Z", &t));
  EXPECT_EQ(t, 1799038801250);
  ASSERT_TRUE(ParseTimeMs("2024-02-29T00:00Z", &t));
  EXPECT_EQ(t, 1709164800000);
  for (const char* bad : {"", "yesterday", "2027-01-04", "2027-01-04T05:00:00", "2023-02-29T00:00Z",
                          "2027-13-01T00:00Z", "1969-12-31T23:59Z", "2027-01-04T05:00:00+01:00",
                          "1234567890123456"}) {
    EXPECT_FALSE(ParseTimeMs(bad, &t)) << bad;
  }
}

TEST(HistoryCsvTest, TextFieldsWithCommasOrQuotesAreQuoted) {
  stationlog::LevelRow row;
  row.timeMs = 1799038800000;
  row.frequencyHz = 7000000;
  row.mode = "AM";
  row.levelDbm = -73.5;
  row.receiver = "G33DDC \"a,b\"";
  EXPECT_EQ(HistoryCsvRow(row), "1799038800000,7000000,AM,-73.50,\"G33DDC \"\"a,b\"\"\"\n");
}

}  // namespace
}  // namespace kvthistory
