// The station log: what a desk keeps over time, in one SQLite database of the user's
// (DefaultStationLogPath(): %LOCALAPPDATA%\XRS Plugins\station.db on Windows,
// ~/.local/share/xrs/station.db elsewhere): the memory lists with their lockouts, and the hits of
// scans. Files in other programs' formats (memories.h) are imported into it and exported from it,
// never used as its store.
//
// Several programs may hold it open at once (kvt-hub and a kvt-scan started by hand): the
// database is in WAL mode, every change is one transaction that waits up to kBusyWaitMs for
// another writer, and readers never wait for writers.
//
// Opening never loses what is there and never leaves the caller without a log: a file that is not
// an SQLite database, or that fails SQLite's check, is set aside under a new name (said in the
// notice) and a new log is made in its place. A log written by a newer version of ours (a schema
// version above kSchemaVersion) is left as it is and refused. Older logs are upgraded in place.
//
// Every call returns a Status whose kind says what went wrong, so that a caller can tell a full
// disk (kFull: stop logging, say so, go on scanning) from the rest. A StationLog may be used from
// any thread: its calls take its own lock, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/kvt-scan/memories.h"

struct sqlite3;

namespace stationlog {

constexpr int kSchemaVersion = 2;
constexpr int kBusyWaitMs = 5000;
constexpr size_t kMaxLists = 1000;
constexpr size_t kMaxListNameBytes = 128;
constexpr size_t kMaxHitsPerQuery = 100000;
constexpr size_t kMaxLevelsPerQuery = 100000;  // rows of one Levels call; a longer span is paged
constexpr size_t kMaxBuckets = 10000;          // points of one thinned span
constexpr size_t kMaxSweepSteps = 100000;      // levels of one sweep
constexpr size_t kMaxSweepsPerQuery = 10000;
constexpr size_t kMaxReceiverBytes = 128;  // a receiver's name: its model and serial number

struct Status {
  enum Kind {
    kOk,
    kFull,      // the disk (or the log's own bound) is full: nothing was written
    kReadOnly,  // the log or its folder cannot be written
    kBusy,      // another program held the log longer than kBusyWaitMs
    kNewer,     // written by a newer version: left untouched
    kNotFound,  // no list of that name
    kInvalid,   // the caller's value is out of bounds (a name too long, too many lists)
    kFailed,    // anything else; `message` says what
  };
  Kind kind = kOk;
  std::string message;
  bool ok() const { return kind == kOk; }
};

// One scan hit: a channel heard from `startMs` to `endMs` (ms since 1970, UTC).
struct Hit {
  int64_t startMs = 0;
  int64_t endMs = 0;
  uint64_t frequencyHz = 0;
  std::string channel;  // the channel's name, or empty on a range scan
  std::string mode;
  double peakDbm = 0;
  double meanDbm = 0;
  std::string list;  // the list scanned, or empty on a range scan
  bool operator==(const Hit& other) const;
};

// One level row: the receiver's level at `timeMs` (ms since 1970, UTC, from the system clock as
// the row was read), on `frequencyHz` in `mode`. `seq` is given by the log, in the order rows were
// written.
struct LevelRow {
  int64_t seq = 0;
  std::string receiver;  // model and serial number, as the feed reports them ("G39DDC 12345")
  int64_t timeMs = 0;
  uint64_t frequencyHz = 0;
  std::string mode;
  double levelDbm = 0;
  bool operator==(const LevelRow& other) const;  // every field but seq
};

// The rows of one stretch of a thinned span: the lowest and the highest level in it, so that a
// peak shorter than a stretch still shows.
struct LevelBucket {
  int64_t firstMs = 0, lastMs = 0;  // the times of its first and last row
  double minDbm = 0, maxDbm = 0;
  uint64_t frequencyHz = 0;  // of its last row
  size_t rows = 0;
};

// Where the receiver was put: the first row of a span and every row whose frequency or mode
// differs from the row before it.
struct FrequencyChange {
  int64_t timeMs = 0;
  uint64_t frequencyHz = 0;
  std::string mode;
  bool operator==(const FrequencyChange& other) const;
};

// One sweep: levels[i] was read on lowHz + i * stepHz; the last on highHz.
struct Sweep {
  int64_t id = 0;  // given by the log
  std::string receiver;
  int64_t startMs = 0;
  uint64_t lowHz = 0, highHz = 0, stepHz = 0;
  std::vector<float> levels;                  // dBm
  bool operator==(const Sweep& other) const;  // every field but id
};

// How much history is kept: rows older than `days` (0: no bound by age) and, past `megabytes` of
// pages in use (0: no bound by size), the oldest rows and sweeps, whichever is older.
struct Retention {
  uint32_t days = 0;
  uint32_t megabytes = 0;
};
constexpr uint32_t kMaxRetentionDays = 3660;
constexpr uint32_t kMaxRetentionMegabytes = 1000000;
// Rows one Prune call removes at most: a short transaction, so that a recorder waiting for the log
// waits a few milliseconds, never the whole pruning.
constexpr size_t kPruneBatchRows = 2000;

struct OpenOptions {
  // The most the file may grow to, in SQLite pages of 4 KiB (0: no bound but the disk's). A write
  // past it is refused as kFull, like one on a full disk.
  uint32_t maxPages = 0;
};

class StationLog {
 public:
  // Opens the log at `path`, making its folder and the log where missing. `notice` is set to what
  // a user should read when a damaged file was set aside (else left empty).
  static std::unique_ptr<StationLog> Open(const std::string& path, const OpenOptions& options,
                                          std::string* notice, Status* status);
  ~StationLog();
  StationLog(const StationLog&) = delete;
  StationLog& operator=(const StationLog&) = delete;

  const std::string& path() const { return path_; }

  // Stores `list` under its name, replacing a list of that name whole.
  Status SaveList(const kvtscan::MemoryList& list);
  Status LoadList(const std::string& name, kvtscan::MemoryList* list);
  Status DeleteList(const std::string& name);
  // The lists' names, in the order of their names.
  Status ListNames(std::vector<std::string>* names);
  // Locks channel `index` (its place in the list, from 0) out of scans, or lets it in again.
  Status SetLockout(const std::string& list, size_t index, bool lockout);

  Status AddHit(const Hit& hit);
  // The hits that started in [fromMs, toMs), oldest first, at most `limit` (and kMaxHitsPerQuery).
  Status Hits(int64_t fromMs, int64_t toMs, size_t limit, std::vector<Hit>* hits);

  // Writes `rows` in one transaction. A row whose receiver already has a row at its time is left
  // out (two programs recording one receiver write one record); `written`, when given, gets how
  // many were new.
  Status AddLevels(const std::vector<LevelRow>& rows, size_t* written = nullptr);
  // The rows of `receiver` (empty: every receiver) with a time in [fromMs, toMs), in the order of
  // their times (rows of one time in the order they were written), those after (afterMs, afterSeq)
  // only, at most `limit` (and kMaxLevelsPerQuery). The first page is asked with (fromMs, 0), the
  // next with the last row's timeMs and seq.
  Status Levels(const std::string& receiver, int64_t fromMs, int64_t toMs, int64_t afterMs,
                int64_t afterSeq, size_t limit, std::vector<LevelRow>* rows);
  // [fromMs, toMs) cut into `points` stretches of equal length (at most kMaxBuckets), each with
  // rows given as one LevelBucket, in time order; stretches without rows are left out (gaps).
  Status LevelsThinned(const std::string& receiver, int64_t fromMs, int64_t toMs, size_t points,
                       std::vector<LevelBucket>* buckets);
  // The frequency changes of [fromMs, toMs), at most `limit` (and kMaxLevelsPerQuery).
  Status FrequencyChanges(const std::string& receiver, int64_t fromMs, int64_t toMs, size_t limit,
                          std::vector<FrequencyChange>* changes);

  // Stores a sweep; one of the same receiver and start already there is kept instead.
  Status AddSweep(const Sweep& sweep);
  // The sweeps that started in [fromMs, toMs), oldest first, at most `limit` (and
  // kMaxSweepsPerQuery).
  Status Sweeps(const std::string& receiver, int64_t fromMs, int64_t toMs, size_t limit,
                std::vector<Sweep>* sweeps);

  // Removes at most kPruneBatchRows rows (or sweeps) beyond `retention`, oldest first; `more` is
  // set when some are left beyond it. `nowMs` is the time the age is counted from.
  Status Prune(const Retention& retention, int64_t nowMs, bool* more);
  // Pages in use, in bytes (the file itself keeps its size and reuses pages set free).
  Status BytesInUse(uint64_t* bytes);

 private:
  StationLog(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  // The id of `receiver`, made where missing; under mutex_, inside a transaction.
  Status ReceiverId(const std::string& receiver, int64_t* id);
  Status BytesInUseLocked(uint64_t* bytes);
  std::mutex mutex_;   // one call at a time on the connection
  sqlite3* const db_;  // constant after construction; owned, closed by the destructor
  const std::string path_;
};

// %LOCALAPPDATA%\XRS Plugins\station.db, or $XDG_DATA_HOME/xrs/station.db (~/.local/share/...);
// empty when neither folder can be found.
std::string DefaultStationLogPath();

}  // namespace stationlog
