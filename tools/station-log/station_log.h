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

constexpr int kSchemaVersion = 1;
constexpr int kBusyWaitMs = 5000;
constexpr size_t kMaxLists = 1000;
constexpr size_t kMaxListNameBytes = 128;
constexpr size_t kMaxHitsPerQuery = 100000;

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

 private:
  StationLog(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  std::mutex mutex_;   // one call at a time on the connection
  sqlite3* const db_;  // constant after construction; owned, closed by the destructor
  const std::string path_;
};

// %LOCALAPPDATA%\XRS Plugins\station.db, or $XDG_DATA_HOME/xrs/station.db (~/.local/share/...);
// empty when neither folder can be found.
std::string DefaultStationLogPath();

}  // namespace stationlog
