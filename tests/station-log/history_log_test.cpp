// The station log's level history and sweeps: a log of the first schema upgraded with its lists
// kept, one record of a receiver however many programs record it, rows in the order of their
// times, a thinned span that keeps its peaks and its gaps, the frequency changes, sweeps kept
// whole, and pruning by age and size in batches.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/temp_directory.h"
#include "tools/station-log/station_log.h"

namespace stationlog {
namespace {

namespace fs = std::filesystem;

// Exercises the station log against a real SQLite file in a temporary directory made for each
// test. Rows built by Row go in through AddLevels and come back page by page through All, while
// other tests ask the same log for thinned buckets, frequency changes and sweeps, or prune it.
// Opening the log again within a test reaches the same file, which is how an upgrade and two
// recording programs are played. The logs are locals of the test bodies, so they are closed before
// TearDown removes the directory.
class HistoryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeOwnTempDirectory("history-log-test-");
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "station.db").string();
  }
  void TearDown() override { testing_support::RemoveOwnTempDirectory(dir_); }

  // A function that returns a value cannot use the ASSERT macros, so a failure is only noted here
  // and each caller must check the pointer before using it.
  std::unique_ptr<StationLog> Open() {
    Status status;
    std::string notice;
    std::unique_ptr<StationLog> log = StationLog::Open(path_, {}, &notice, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    return log;
  }

  fs::path dir_;
  std::string path_;
};

// The defaults let a test name only what it varies, often just time and level.
LevelRow Row(int64_t timeMs, double dbm, uint64_t hz = 7000000, const std::string& mode = "AM",
             const std::string& receiver = "G39DDC 1001") {
  LevelRow row;
  row.receiver = receiver;
  row.timeMs = timeMs;
  row.frequencyHz = hz;
  row.mode = mode;
  row.levelDbm = dbm;
  return row;
}

// Reads a span as a client would, passing the time and seq of the last row received as the place
// to go on from. Time alone would not do, since rows of two receivers can share one time. A page
// shorter than asked for ends the loop: 100 rows in pages of 100 take two calls, the second
// returning none.
std::vector<LevelRow> All(StationLog& log, const std::string& receiver, int64_t from, int64_t to,
                          size_t page) {
  std::vector<LevelRow> all, rows;
  // A row exactly at the start of the span must still be returned with this first cursor.
  int64_t afterMs = from, afterSeq = 0;
  do {
    EXPECT_TRUE(log.Levels(receiver, from, to, afterMs, afterSeq, page, &rows).ok());
    all.insert(all.end(), rows.begin(), rows.end());
    // The last page may be empty, and back() on an empty vector is undefined.
    if (!rows.empty()) {
      afterMs = rows.back().timeMs;
      afterSeq = rows.back().seq;
    }
  } while (rows.size() == page);
  return all;
}

// A log written before the history existed, made here as that version made it.
TEST_F(HistoryLogTest, ALogOfTheFirstSchemaIsUpgradedWithItsListsKept) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // Builds only the lists, channels and hits tables, with one list of one channel as the data that
  // must survive. The user_version of 1, a number SQLite stores in the file for the application's
  // use, marks the schema.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
                         "CREATE TABLE channels(list_id INTEGER NOT NULL REFERENCES lists(id) ON"
                         " DELETE CASCADE, position INTEGER NOT NULL, frequency_hz INTEGER NOT"
                         " NULL, mode TEXT NOT NULL, bandwidth_hz INTEGER NOT NULL, name TEXT NOT"
                         " NULL, grp TEXT NOT NULL, lockout INTEGER NOT NULL, priority INTEGER NOT"
                         " NULL, PRIMARY KEY(list_id, position));"
                         "CREATE TABLE hits(id INTEGER PRIMARY KEY, start_ms INTEGER NOT NULL,"
                         " end_ms INTEGER NOT NULL, frequency_hz INTEGER NOT NULL, channel TEXT NOT"
                         " NULL, mode TEXT NOT NULL, peak_dbm REAL NOT NULL, mean_dbm REAL NOT"
                         " NULL, list TEXT NOT NULL);"
                         "CREATE INDEX hits_by_start ON hits(start_ms);"
                         "INSERT INTO lists VALUES(1, 'old');"
                         "INSERT INTO channels VALUES(1, 0, 6070000, 'AM', 6000, 'a', '', 0, 0);"
                         "PRAGMA user_version=1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  kvtscan::MemoryList list;
  ASSERT_TRUE(log->LoadList("old", &list).ok());
  ASSERT_EQ(list.channels.size(), 1u);
  EXPECT_EQ(list.channels[0].frequencyHz, 6070000u);
  // Storing a level shows that the upgrade made room for the history, beyond changing the version
  // number.
  ASSERT_TRUE(log->AddLevels({Row(1000, -73)}).ok());
  // Closes the log before the file is read again through plain SQLite.
  log.reset();
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* version = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(version, 0), kSchemaVersion);
  // A statement still open would make sqlite3_close fail with SQLITE_BUSY and leave the connection
  // open.
  sqlite3_finalize(version);
  sqlite3_close(db);
}

// kvt-hub and a kvt-scan --record on the same receiver: their rows of one time are one row.
TEST_F(HistoryLogTest, TwoProgramsRecordingOneReceiverWriteOneRecord) {
  // Two logs open on one file at once stand for the two programs.
  std::unique_ptr<StationLog> hub = Open();
  std::unique_ptr<StationLog> scan = Open();
  ASSERT_TRUE(hub && scan);
  size_t written = 0;
  ASSERT_TRUE(hub->AddLevels({Row(1000, -70), Row(2000, -71)}, &written).ok());
  EXPECT_EQ(written, 2u);
  // Of these three rows the one at 2000 is already there and is skipped without an error. The two
  // at 3000 belong to different receivers, so both are new and written is 2.
  ASSERT_TRUE(scan->AddLevels({Row(2000, -71), Row(3000, -72),
                               Row(3000, -90, 7000000, "AM", "G39DDC 2002")},
                              &written)
                  .ok());
  EXPECT_EQ(written, 2u);
  const std::vector<LevelRow> one = All(*hub, "G39DDC 1001", 0, 10000, 100);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0], Row(1000, -70));
  EXPECT_EQ(one[1], Row(2000, -71));
  EXPECT_EQ(one[2], Row(3000, -72));
  EXPECT_EQ(All(*hub, "", 0, 10000, 100).size(), 4u);
  EXPECT_TRUE(All(*hub, "nobody 0", 0, 10000, 100).empty());
  // A receiver name one byte over the limit is refused.
  LevelRow tooLong = Row(4000, -1, 7000000, "AM", std::string(kMaxReceiverBytes + 1, 'r'));
  EXPECT_EQ(hub->AddLevels({tooLong}).kind, Status::kInvalid);
}

// The clock set back into a gap of the record: the rows it writes there come back in the order of
// their times, paged without a row repeated or left out, whatever the page size.
TEST_F(HistoryLogTest, RowsComeBackInTheOrderOfTheirTimesAcrossPages) {
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  std::vector<LevelRow> late, early;
  for (int i = 0; i < 50; ++i) late.push_back(Row(100000 + i * 1000, -60 - i % 7));
  for (int i = 0; i < 50; ++i) early.push_back(Row(10000 + i * 1000, -80 - i % 5));
  // The later times are stored first, so rows returned in order of insertion would fail the
  // comparison below.
  ASSERT_TRUE(log->AddLevels(late).ok());
  ASSERT_TRUE(log->AddLevels(early).ok());
  // Pages of 1 and 7 test the cursor, 7 leaving a short last page of 2; 100 fits exactly and needs
  // an empty read to end; 1000 takes everything at once.
  for (size_t page : {1u, 7u, 100u, 1000u}) {
    const std::vector<LevelRow> rows = All(*log, "", 0, 1000000, page);
    ASSERT_EQ(rows.size(), 100u) << page;
    for (size_t i = 0; i < 50; ++i) {
      EXPECT_EQ(rows[i], early[i]) << page;
      EXPECT_EQ(rows[50 + i], late[i]) << page;
    }
  }
  // The span is [from, to).
  EXPECT_EQ(All(*log, "", 10000, 59000, 10).size(), 49u);
}

TEST_F(HistoryLogTest, AThinnedSpanKeepsItsPeaksAndItsGaps) {
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  std::vector<LevelRow> rows;
  // 2000 s at one row a second, a 1 s peak at 1234 s and nothing from 500 s to 700 s.
  for (int s = 0; s < 2000; ++s) {
    if (s >= 500 && s < 700) continue;
    // Levels run through -100, -99 and -98, so every 20 s stretch with rows has the same lowest
    // and highest value unless it holds the peak. The frequency changes at 1000 s, on the edge of
    // a stretch, so no bucket mixes two frequencies.
    rows.push_back(Row(s * 1000, s == 1234 ? -20 : -100 + s % 3, s < 1000 ? 7000000 : 7100000));
  }
  ASSERT_TRUE(log->AddLevels(rows).ok());
  std::vector<LevelBucket> buckets;
  // 2000000 ms over 100 points gives 20000 ms each; the gap covers stretches 25 to 34, which yield
  // no bucket rather than an empty one.
  ASSERT_TRUE(log->LevelsThinned("", 0, 2000000, 100, &buckets).ok());
  // 100 stretches of 20 s, ten of them in the gap.
  ASSERT_EQ(buckets.size(), 90u);
  size_t total = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    total += buckets[i].rows;
    EXPECT_FALSE(buckets[i].firstMs >= 500000 && buckets[i].firstMs < 700000);
    if (i > 0) {
      EXPECT_GT(buckets[i].firstMs, buckets[i - 1].lastMs);
    }
    EXPECT_EQ(buckets[i].frequencyHz, buckets[i].lastMs < 1000000 ? 7000000u : 7100000u);
    // The peak at 1234 s falls in the bucket running from 1220 s to 1239 s, and only that one may
    // show -20.
    const bool peak = buckets[i].firstMs <= 1234000 && buckets[i].lastMs >= 1234000;
    EXPECT_EQ(buckets[i].maxDbm, peak ? -20 : -98) << i;
    EXPECT_EQ(buckets[i].minDbm, -100) << i;
  }
  // Every stored row is counted in exactly one bucket.
  EXPECT_EQ(total, rows.size());
  // No points at all and one more than the maximum are both refused, as is the empty span below.
  for (size_t points : {size_t{0}, kMaxBuckets + 1}) {
    EXPECT_EQ(log->LevelsThinned("", 0, 2000000, points, &buckets).kind, Status::kInvalid);
  }
  EXPECT_EQ(log->LevelsThinned("", 5, 5, 10, &buckets).kind, Status::kInvalid);
}

TEST_F(HistoryLogTest, FrequencyChangesAreTheFirstRowAndEveryRowThatMoved) {
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  // A row counts as moved when its frequency or its mode differs from the row before it. Those at
  // 2000 and 5000 repeat their predecessor and are left out; the one at 6000 is listed although
  // its setting was seen earlier.
  ASSERT_TRUE(log->AddLevels({Row(1000, -70, 7000000, "AM"), Row(2000, -70, 7000000, "AM"),
                              Row(3000, -70, 7000000, "USB"), Row(4000, -70, 7100000, "USB"),
                              Row(5000, -70, 7100000, "USB"), Row(6000, -70, 7000000, "USB")})
                  .ok());
  std::vector<FrequencyChange> changes;
  ASSERT_TRUE(log->FrequencyChanges("", 0, 10000, 100, &changes).ok());
  const std::vector<FrequencyChange> expected = {{1000, 7000000, "AM"},
                                                 {3000, 7000000, "USB"},
                                                 {4000, 7100000, "USB"},
                                                 {6000, 7000000, "USB"}};
  EXPECT_EQ(changes, expected);
  // The first row inside the span is reported even though it equals the one at 4000, which lies
  // before the span.
  ASSERT_TRUE(log->FrequencyChanges("", 4500, 10000, 100, &changes).ok());
  EXPECT_EQ(changes,
            (std::vector<FrequencyChange>{{5000, 7100000, "USB"}, {6000, 7000000, "USB"}}));
}

TEST_F(HistoryLogTest, SweepsAreKeptWholeOncePerReceiverAndStart) {
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  Sweep sweep;
  sweep.receiver = "G39DDC 1001";
  sweep.startMs = 5000;
  sweep.lowHz = 7000000;
  sweep.stepHz = 5000;
  // These values are exact in binary floating point, so the sweep read back can be compared for
  // equality.
  sweep.levels = {-100.5f, -73.25f, -120.0f, 0.0f};
  // Four levels span three steps: 7000000 + 3 * 5000 = 7015000. AddSweep refuses a sweep whose
  // upper end does not fit its step and number of levels.
  sweep.highHz = 7015000;
  ASSERT_TRUE(log->AddSweep(sweep).ok());
  // Adding the same receiver and start again succeeds but stores nothing more.
  ASSERT_TRUE(log->AddSweep(sweep).ok());
  Sweep later = sweep;
  later.startMs = 9000;
  later.levels = {-1.0f};
  // A single level has no steps, so both ends are the same frequency.
  later.highHz = later.lowHz;
  ASSERT_TRUE(log->AddSweep(later).ok());
  std::vector<Sweep> sweeps;
  ASSERT_TRUE(log->Sweeps("", 0, 10000, 100, &sweeps).ok());
  ASSERT_EQ(sweeps.size(), 2u);
  EXPECT_EQ(sweeps[0], sweep);
  EXPECT_EQ(sweeps[1], later);
  Sweep wrong = sweep;
  wrong.highHz += 1;
  EXPECT_EQ(log->AddSweep(wrong).kind, Status::kInvalid);
  wrong = sweep;
  wrong.levels.clear();
  EXPECT_EQ(log->AddSweep(wrong).kind, Status::kInvalid);
}

TEST_F(HistoryLogTest, PruningRemovesWhatIsBeyondTheRetentionInBatches) {
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  constexpr int64_t kDay = 86400000;
  // A fixed time passed to Prune keeps the result independent of the real clock.
  const int64_t now = 30 * kDay;
  std::vector<LevelRow> rows;
  // Three days at one row every 20 s: 12960 rows, more than a batch a day.
  for (int64_t t = now - 3 * kDay; t < now; t += 20000) rows.push_back(Row(t, -80));
  ASSERT_TRUE(log->AddLevels(rows).ok());
  Sweep old;
  old.receiver = "G39DDC 1001";
  old.startMs = now - 2 * kDay - 1;
  old.lowHz = old.highHz = 7000000;
  old.levels = {-90};
  ASSERT_TRUE(log->AddSweep(old).ok());
  bool more = true;
  int calls = 0;
  // Prune does one batch a call and reports through more whether to go on; the limit keeps a fault
  // from looping forever.
  while (more && calls < 100) {
    // The first number is the age limit in days, the second the size limit in millions of bytes; a
    // size of 0 sets no limit, as a full day of rows is still there afterwards.
    ASSERT_TRUE(log->Prune(Retention{1, 0}, now, &more).ok());
    ++calls;
  }
  EXPECT_GE(calls, 2);  // a day's rows are more than one batch
  const std::vector<LevelRow> kept = All(*log, "", 0, now, 10000);
  ASSERT_FALSE(kept.empty());
  EXPECT_GE(kept.front().timeMs, now - kDay);
  // 86400000 / 20000 = 4320 rows, which includes the one exactly a day old.
  EXPECT_EQ(kept.size(), static_cast<size_t>(kDay / 20000));
  std::vector<Sweep> sweeps;
  ASSERT_TRUE(log->Sweeps("", 0, now, 10, &sweeps).ok());
  EXPECT_TRUE(sweeps.empty());

  // By size: the oldest rows go until the pages in use are within the bound.
  uint64_t bytes = 0;
  ASSERT_TRUE(log->BytesInUse(&bytes).ok());
  ASSERT_GT(bytes, 100000u);
  rows.clear();
  // 300000 rows at one a second take the file well past the 5 million bytes allowed below.
  for (int64_t t = now; t < now + 300000000; t += 1000) rows.push_back(Row(t, -80));
  ASSERT_TRUE(log->AddLevels(rows).ok());
  ASSERT_TRUE(log->BytesInUse(&bytes).ok());
  ASSERT_GT(bytes, 10000000u);
  // The earlier loop left more false, so it has to be set again or nothing would be pruned.
  for (calls = 0, more = true; more && calls < 1000; ++calls) {
    ASSERT_TRUE(log->Prune(Retention{0, 5}, now, &more).ok());
  }
  ASSERT_TRUE(log->BytesInUse(&bytes).ok());
  EXPECT_LE(bytes, 5000000u);
  const std::vector<LevelRow> newest = All(*log, "", 0, now + 300000000, kMaxLevelsPerQuery);
  ASSERT_FALSE(newest.empty());
  // The newest row surviving shows that the size limit removes from the old end.
  EXPECT_EQ(newest.back().timeMs, now + 300000000 - 1000);
}

}  // namespace
}  // namespace stationlog
