// The station log against what a user's disk can hold: lists and hits kept whole across opens,
// a damaged or foreign file set aside (never lost) and a new log made, a newer version's log left
// alone, a full log refused by kind, and two writers at once.
#include "tools/station-log/station_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/temp_directory.h"

namespace stationlog {
namespace {

namespace fs = std::filesystem;

// The tests drive the log through its public calls and go behind its back, by raw file bytes or
// plain SQLite, when they need a file the log would not write itself. Each one gets a temporary
// folder of its own, and path_ lies in a subfolder that does not exist at first, so opening a log
// there also has to make the folder. Open checks the status and leaves any notice in notice_,
// which the test then reads. A log has to be destroyed before its file is read as bytes or
// replaced, which is why several tests hold it in an inner block.
class StationLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeOwnTempDirectory("station-log-test-");
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "logs" / "station.db").string();
  }
  void TearDown() override { testing_support::RemoveOwnTempDirectory(dir_); }

  // A helper that returns a value cannot use ASSERT, so a failed open is only recorded here and
  // each caller has to check the pointer before using it.
  std::unique_ptr<StationLog> Open(const OpenOptions& options = {}) {
    Status status;
    std::unique_ptr<StationLog> log = StationLog::Open(path_, options, &notice_, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    return log;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The folder is made first because tests plant files before a log was ever opened. The stream is
  // a temporary, so it is flushed and closed before the function returns, and a log opened next
  // sees all the bytes.
  static void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path dir_;
  std::string path_;
  std::string notice_;
};

// The three channels set different fields, among them a name outside ASCII, a lockout and a
// priority, so that comparing a loaded list with a fresh sample shows a field that was dropped or
// mixed up.
kvtscan::MemoryList SampleList(const std::string& name) {
  kvtscan::MemoryList list;
  list.name = name;
  kvtscan::Channel a;
  a.frequencyHz = 6070000;
  a.mode = "AM";
  a.bandwidthHz = 6000;
  a.name = "Radio Caroline nördlich";
  a.group = "Broadcast";
  kvtscan::Channel b;
  b.frequencyHz = 14074000;
  b.mode = "USB";
  b.name = "FT8";
  b.lockout = true;
  kvtscan::Channel c;
  c.frequencyHz = 121500000;
  c.priority = true;
  list.channels = {a, b, c};
  return list;
}

TEST_F(StationLogTest, ListsAreKeptWholeAcrossOpensAndReplacedByName) {
  {
    std::unique_ptr<StationLog> log = Open();
    ASSERT_TRUE(log);
    EXPECT_TRUE(notice_.empty()) << notice_;
    ASSERT_TRUE(log->SaveList(SampleList("shortwave")).ok());
    ASSERT_TRUE(log->SaveList(SampleList("airband")).ok());
    // The second save under the same name holds one channel instead of three. If the old rows
    // stayed, the count checked after reopening would not be 1.
    kvtscan::MemoryList shorter = SampleList("shortwave");
    shorter.channels.resize(1);
    ASSERT_TRUE(log->SaveList(shorter).ok());
  }
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  std::vector<std::string> names;
  ASSERT_TRUE(log->ListNames(&names).ok());
  // "shortwave" was saved first, so this order shows that names come back sorted and not in the
  // order of saving.
  EXPECT_EQ(names, (std::vector<std::string>{"airband", "shortwave"}));
  kvtscan::MemoryList loaded;
  ASSERT_TRUE(log->LoadList("airband", &loaded).ok());
  EXPECT_EQ(loaded.name, "airband");
  EXPECT_EQ(loaded.channels, SampleList("airband").channels);
  ASSERT_TRUE(log->LoadList("shortwave", &loaded).ok());
  EXPECT_EQ(loaded.channels.size(), 1u);

  ASSERT_TRUE(log->SetLockout("airband", 0, true).ok());
  ASSERT_TRUE(log->LoadList("airband", &loaded).ok());
  EXPECT_TRUE(loaded.channels[0].lockout);
  // The list has channels 0 to 2, so index 3 is the first one past its end. A missing channel and
  // a missing list are reported by the same kind.
  EXPECT_EQ(log->SetLockout("airband", 3, true).kind, Status::kNotFound);
  EXPECT_EQ(log->SetLockout("nowhere", 0, true).kind, Status::kNotFound);

  ASSERT_TRUE(log->DeleteList("airband").ok());
  EXPECT_EQ(log->DeleteList("airband").kind, Status::kNotFound);
  EXPECT_EQ(log->LoadList("airband", &loaded).kind, Status::kNotFound);
}

TEST_F(StationLogTest, ListsOutOfBoundsAreRefusedByKind) {
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->SaveList(SampleList("")).kind, Status::kInvalid);
  // One byte past the limit, like the one channel too many below, tests the bound at its edge.
  EXPECT_EQ(log->SaveList(SampleList(std::string(kMaxListNameBytes + 1, 'x'))).kind,
            Status::kInvalid);
  kvtscan::MemoryList huge = SampleList("huge");
  huge.channels.resize(kvtscan::kMaxChannels + 1);
  EXPECT_EQ(log->SaveList(huge).kind, Status::kInvalid);
  // A refused save must leave nothing behind, not even the name of the list.
  std::vector<std::string> names;
  ASSERT_TRUE(log->ListNames(&names).ok());
  EXPECT_TRUE(names.empty());
}

TEST_F(StationLogTest, HitsComeBackByTheirStartOldestFirst) {
  std::unique_ptr<StationLog> log = Open();
  ASSERT_TRUE(log);
  const Hit late{3000, 3500, 7100000, "", "LSB", -60.5, -70.25, ""};
  const Hit early{1000, 2500, 6070000, "Caroline", "AM", -50, -55.5, "shortwave"};
  const Hit later{9000, 9100, 6070000, "Caroline", "AM", -40, -41, "shortwave"};
  ASSERT_TRUE(log->AddHit(late).ok());
  ASSERT_TRUE(log->AddHit(early).ok());
  ASSERT_TRUE(log->AddHit(later).ok());
  std::vector<Hit> hits;
  // The hits were added as 3000, 1000, 9000. The range up to 5000 leaves out the last, and the
  // other two come back sorted by start.
  ASSERT_TRUE(log->Hits(0, 5000, 100, &hits).ok());
  EXPECT_EQ(hits, (std::vector<Hit>{early, late}));
  // All three hits are in range now, so the limit of 2 decides: the oldest are kept and the one at
  // 9000 is dropped.
  ASSERT_TRUE(log->Hits(0, 10000, 2, &hits).ok());
  EXPECT_EQ(hits, (std::vector<Hit>{early, late}));
  // A hit that starts exactly at the lower bound belongs to the range.
  ASSERT_TRUE(log->Hits(3000, 3001, 100, &hits).ok());
  EXPECT_EQ(hits, (std::vector<Hit>{late}));
}

// A file that is not a sound station log is kept under a new name, byte for byte, and a new log
// takes its place.
TEST_F(StationLogTest, ADamagedFileIsSetAsideAndANewLogMade) {
  std::string sound;
  {
    std::unique_ptr<StationLog> log = Open();
    ASSERT_TRUE(log);
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(log->AddHit(Hit{i, i + 1, 7000000, "x", "AM", -1, -2, "l"}).ok());
  }
  sound = Read(path_);
  // The overwriting below reaches byte 7095, so the file has to be longer than that. The 200 hits
  // are there to make it so.
  ASSERT_GT(sound.size(), 8192u);
  std::string torn = sound;
  // The first 4096 bytes stay as they were, so the file still begins with a valid SQLite header
  // and the damage shows only further in.
  for (size_t i = 4096; i < 4096 + 3000; ++i) torn[i] = '\x5a';
  // clang-format off
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"text", "frequency_hz,level_dbm\n7100000,-60\n"},
      {"a torn page", torn},
      {"a header alone", sound.substr(0, 100)},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    // SQLite could replay a write-ahead log left by the previous round into the planted file,
    // which would then no longer hold just the bytes of this case.
    fs::remove(path_ + "-wal");
    fs::remove(path_ + "-shm");
    Write(path_, c.bytes);
    std::unique_ptr<StationLog> log = Open();
    ASSERT_TRUE(log);
    ASSERT_NE(notice_.find("set aside as "), std::string::npos) << notice_;
    // The new path is cut out of the notice between "set aside as ", which is 13 characters long,
    // and " and a new". Changing the wording of the notice breaks this.
    const std::string aside =
        notice_.substr(notice_.find("set aside as ") + 13,
                       notice_.find(" and a new") - notice_.find("set aside as ") - 13);
    EXPECT_TRUE(Read(aside) == c.bytes) << aside;
    fs::remove(aside);
    std::vector<Hit> hits;
    // The hits of the sound log started at 0 to 199, inside this range, so any that had been
    // carried over from the torn file would show up here.
    ASSERT_TRUE(log->Hits(0, 1000, 1000, &hits).ok());
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(log->AddHit(Hit{1, 2, 7000000, "", "AM", -1, -2, ""}).ok());
  }
}

TEST_F(StationLogTest, ANewerVersionsLogIsLeftAsItIs) {
  // This makes the folder, which sqlite3_open would not do. SQLite takes the empty file for a new
  // database.
  Write(path_, "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version=99", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  // Read only after the connection is closed, so that the bytes compared later are the finished
  // file.
  const std::string before = Read(path_);
  Status status;
  EXPECT_FALSE(StationLog::Open(path_, {}, &notice_, &status));
  EXPECT_EQ(status.kind, Status::kNewer) << status.message;
  EXPECT_TRUE(notice_.empty());
  EXPECT_TRUE(Read(path_) == before);
}

TEST_F(StationLogTest, AFullLogRefusesByKindAndKeepsWhatItHas) {
  OpenOptions bounded;
  bounded.maxPages = 16;
  std::unique_ptr<StationLog> log = Open(bounded);
  ASSERT_TRUE(log);
  const std::string name(200, 'n');
  Status status;
  int written = 0;
  // Each hit carries 400 bytes of names, so a log of 16 pages fills early. The bound of 10000 only
  // ends the loop if the log never refuses, and the check of the kind then fails.
  for (; written < 10000; ++written) {
    status = log->AddHit(Hit{written, written + 1, 7000000, name, "AM", -1, -2, name});
    if (!status.ok()) break;
  }
  EXPECT_EQ(status.kind, Status::kFull) << status.message;
  ASSERT_GT(written, 0);
  std::vector<Hit> hits;
  ASSERT_TRUE(log->Hits(0, 100000, kMaxHitsPerQuery, &hits).ok());
  // The refused hit must not be counted, and those accepted before it must all still be readable.
  EXPECT_EQ(static_cast<int>(hits.size()), written);
}

TEST_F(StationLogTest, AFolderThatCannotBeMadeIsSaidByKind) {
  // A plain file stands where the folder would have to be, so the folder cannot be created.
  Write((dir_ / "plain-file").string(), "x");
  Status status;
  EXPECT_FALSE(
      StationLog::Open((dir_ / "plain-file" / "station.db").string(), {}, &notice_, &status));
  EXPECT_EQ(status.kind, Status::kReadOnly) << status.message;
}

// Two programs' connections (kvt-hub's and a kvt-scan's) writing at once: each write waits for the
// other's, none is lost.
TEST_F(StationLogTest, TwoWritersAtOnceLoseNothing) {
  std::unique_ptr<StationLog> first = Open();
  std::unique_ptr<StationLog> second = Open();
  ASSERT_TRUE(first && second);
  constexpr int kEach = 300;
  auto write = [](StationLog* log, int base, int* failures) {
    // The starts run from 0 to 299 in one thread and from 100000 to 100299 in the other, so no two
    // hits are alike. Every fiftieth round also saves a whole list, which mixes longer writes
    // among the short ones.
    for (int i = 0; i < kEach; ++i) {
      if (!log->AddHit(Hit{base + i, base + i + 1, 7000000, "", "AM", -1, -2, ""}).ok())
        ++*failures;
      if (i % 50 == 0) log->SaveList(SampleList("list" + std::to_string(base)));
    }
  };
  // Each thread has its own counter, read only after both joins, so no lock is needed.
  int failures[2] = {0, 0};
  std::thread a(write, first.get(), 0, &failures[0]);
  std::thread b(write, second.get(), 100000, &failures[1]);
  a.join();
  b.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  std::vector<Hit> hits;
  // Reading through the first connection must also show what the second one wrote, 600 hits in
  // all.
  ASSERT_TRUE(first->Hits(0, 1000000, kMaxHitsPerQuery, &hits).ok());
  EXPECT_EQ(hits.size(), 2u * kEach);
}

// Only the path is examined and no log is opened there, so the test needs no temporary folder.
TEST(StationLogPathTest, TheDefaultIsStationDbInTheUsersDataFolder) {
  const std::string path = DefaultStationLogPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).filename(), "station.db");
  EXPECT_EQ(fs::path(path).parent_path().filename() == "xrs" ||
                fs::path(path).parent_path().filename() == "XRS Plugins",
            true)
      << path;
}

}  // namespace
}  // namespace stationlog
