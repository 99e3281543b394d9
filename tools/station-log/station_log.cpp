#include "tools/station-log/station_log.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"

namespace stationlog {
namespace {

namespace fs = std::filesystem;

// Each step takes the log from the version before it to its own; a log at version N runs the steps
// after N, in one transaction. A step, once released, is never changed: a new one is added.
const char* const kUpgrades[kSchemaVersion] = {
    // 0 -> 1: the lists, their channels and the hits.
    "CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE channels(list_id INTEGER NOT NULL REFERENCES lists(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL, frequency_hz INTEGER NOT NULL, mode TEXT NOT NULL,"
    " bandwidth_hz INTEGER NOT NULL, name TEXT NOT NULL, grp TEXT NOT NULL,"
    " lockout INTEGER NOT NULL, priority INTEGER NOT NULL, PRIMARY KEY(list_id, position));"
    "CREATE TABLE hits(id INTEGER PRIMARY KEY, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,"
    " frequency_hz INTEGER NOT NULL, channel TEXT NOT NULL, mode TEXT NOT NULL,"
    " peak_dbm REAL NOT NULL, mean_dbm REAL NOT NULL, list TEXT NOT NULL);"
    "CREATE INDEX hits_by_start ON hits(start_ms);",
};

Status Fail(sqlite3* db, int code, const std::string& what) {
  Status status;
  switch (code & 0xff) {
    case SQLITE_FULL: status.kind = Status::kFull; break;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM: status.kind = Status::kReadOnly; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: status.kind = Status::kBusy; break;
    default: status.kind = Status::kFailed; break;
  }
  status.message = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  return status;
}

Status Invalid(const std::string& message) { return Status{Status::kInvalid, message}; }

// A prepared statement, finalised when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    code_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return code_ == SQLITE_OK; }
  int code() const { return code_; }
  Statement& Bind(int index, int64_t value) {
    Keep(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  Statement& Bind(int index, double value) {
    Keep(sqlite3_bind_double(statement_, index, value));
    return *this;
  }
  Statement& Bind(int index, const std::string& value) {
    Keep(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                           SQLITE_TRANSIENT));
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    if (code_ != SQLITE_OK) return code_;
    return sqlite3_step(statement_);
  }
  int64_t Integer(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  void Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

 private:
  void Keep(int code) {
    if (code_ == SQLITE_OK && code != SQLITE_OK) code_ = code;
  }
  sqlite3_stmt* statement_ = nullptr;
  int code_ = SQLITE_OK;
};

int Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// A write transaction, rolled back unless committed. BEGIN IMMEDIATE takes the write lock at once,
// so that two writers wait for each other (up to the busy time-out) instead of one failing midway.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { code_ = Execute(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (code_ == SQLITE_OK && !done_) Execute(db_, "ROLLBACK");
  }
  int code() const { return code_; }
  int Commit() {
    const int code = Execute(db_, "COMMIT");
    done_ = code == SQLITE_OK;
    return code;
  }

 private:
  sqlite3* db_;
  int code_;
  bool done_ = false;
};

int SchemaVersion(sqlite3* db, int* version) {
  Statement statement(db, "PRAGMA user_version");
  const int code = statement.Step();
  if (code != SQLITE_ROW) return code;
  *version = static_cast<int>(statement.Integer(0));
  return SQLITE_OK;
}

// A pragma whose answer row, if any, is not needed. The statement is done with before the next one.
int Pragma(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql.c_str());
  const int code = statement.Step();
  return code == SQLITE_ROW || code == SQLITE_DONE ? SQLITE_OK : code;
}

// What SQLite's own check says of the file: "ok", or the first fault.
int QuickCheck(sqlite3* db, std::string* verdict) {
  Statement statement(db, "PRAGMA quick_check(1)");
  const int code = statement.Step();
  if (code != SQLITE_ROW) return code;
  *verdict = statement.Text(0);
  return SQLITE_OK;
}

bool IsDamage(int code) {
  return (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT;
}

std::string Stamp() {
  const platform::LocalStamp now = platform::LocalDateTime();
  return std::string(now.date) + "-" + now.time;
}

// Moves the damaged file (and its journal files, which belong to it) to a name of its own.
bool SetAside(const std::string& path, std::string* aside, std::string* why) {
  const std::string stem = path + ".damaged-" + Stamp();
  std::string name = stem;
  for (int n = 2; fs::exists(name); ++n) name = stem + "-" + std::to_string(n);
  std::error_code error;
  fs::rename(path, name, error);
  if (error) {
    *why = error.message();
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (fs::exists(path + suffix)) fs::rename(path + suffix, name + suffix, error);
  }
  *aside = name;
  return true;
}

Status Newer(const std::string& path, int version) {
  return Status{Status::kNewer, path + " was written by a newer version (schema " +
                                    std::to_string(version) + ", this one knows up to " +
                                    std::to_string(kSchemaVersion) + "); it is left as it is"};
}

// Opens the file and brings it to kSchemaVersion. `damaged` is set where the file is not a sound
// SQLite database, which the caller then sets aside.
Status OpenAndUpgrade(const std::string& path, const OpenOptions& options, sqlite3** out,
                      bool* damaged) {
  *damaged = false;
  sqlite3* db = nullptr;
  int code =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (code != SQLITE_OK) {
    Status status = Fail(db, code, "cannot open " + path);
    sqlite3_close(db);
    return status;
  }
  sqlite3_busy_timeout(db, kBusyWaitMs);
  sqlite3_extended_result_codes(db, 1);
  auto give_up = [&](int failed, const std::string& what) {
    *damaged = IsDamage(failed);
    Status status = Fail(db, failed, what + " " + path);
    sqlite3_close(db);
    return status;
  };
  std::string verdict;
  code = QuickCheck(db, &verdict);
  if (code != SQLITE_OK) return give_up(code, "cannot read");
  if (verdict != "ok") {
    sqlite3_close(db);
    *damaged = true;
    return Status{Status::kFailed, "SQLite's check of " + path + " found: " + verdict};
  }
  // A newer version's log is refused before anything of it changes (WAL mode rewrites its header).
  int version = 0;
  code = SchemaVersion(db, &version);
  if (code != SQLITE_OK) return give_up(code, "cannot read the schema version of");
  if (version > kSchemaVersion) {
    sqlite3_close(db);
    return Newer(path, version);
  }
  code = Pragma(db, "PRAGMA journal_mode=WAL");
  if (code != SQLITE_OK) return give_up(code, "cannot switch to WAL:");
  if (options.maxPages != 0) {
    code = Pragma(db, "PRAGMA max_page_count=" + std::to_string(options.maxPages));
    if (code != SQLITE_OK) return give_up(code, "cannot bound");
  }
  Execute(db, "PRAGMA foreign_keys=ON");

  Transaction upgrade(db);
  if (upgrade.code() != SQLITE_OK) return give_up(upgrade.code(), "cannot write");
  // Read again inside the transaction: another program may have upgraded it meanwhile.
  code = SchemaVersion(db, &version);
  if (code != SQLITE_OK) return give_up(code, "cannot read the schema version of");
  if (version > kSchemaVersion) {
    sqlite3_close(db);
    return Newer(path, version);
  }
  if (version < 0) return give_up(SQLITE_CORRUPT, "negative schema version in");
  for (int step = version; step < kSchemaVersion; ++step) {
    code = Execute(db, kUpgrades[step]);
    if (code != SQLITE_OK) return give_up(code, "cannot upgrade");
  }
  if (version != kSchemaVersion) {
    const std::string set = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    code = Execute(db, set.c_str());
    if (code != SQLITE_OK) return give_up(code, "cannot upgrade");
  }
  code = upgrade.Commit();
  if (code != SQLITE_OK) return give_up(code, "cannot upgrade");
  *out = db;
  return Status{};
}

}  // namespace

bool Hit::operator==(const Hit& other) const {
  return startMs == other.startMs && endMs == other.endMs && frequencyHz == other.frequencyHz &&
         channel == other.channel && mode == other.mode && peakDbm == other.peakDbm &&
         meanDbm == other.meanDbm && list == other.list;
}

std::unique_ptr<StationLog> StationLog::Open(const std::string& path, const OpenOptions& options,
                                             std::string* notice, Status* status) {
  notice->clear();
  std::error_code error;
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) fs::create_directories(folder, error);
  if (error) {
    *status = Status{Status::kReadOnly,
                     "cannot make the folder " + folder.string() + ": " + error.message()};
    return nullptr;
  }
  sqlite3* db = nullptr;
  bool damaged = false;
  *status = OpenAndUpgrade(path, options, &db, &damaged);
  if (damaged) {
    std::string aside, why;
    if (!SetAside(path, &aside, &why)) {
      *status = Status{Status::kFailed, status->message + "; it cannot be set aside: " + why};
      return nullptr;
    }
    *notice = "The station log " + path + " was damaged (" + status->message +
              "); it was set aside as " + aside + " and a new one was made.";
    *status = OpenAndUpgrade(path, options, &db, &damaged);
  }
  if (!status->ok()) return nullptr;
  return std::unique_ptr<StationLog>(new StationLog(db, path));
}

StationLog::~StationLog() { sqlite3_close(db_); }

Status StationLog::SaveList(const kvtscan::MemoryList& list) {
  if (list.name.empty() || list.name.size() > kMaxListNameBytes) {
    return Invalid("a list's name takes 1 to " + std::to_string(kMaxListNameBytes) + " bytes");
  }
  if (list.channels.size() > kvtscan::kMaxChannels) {
    return Invalid("a list holds at most " + std::to_string(kvtscan::kMaxChannels) + " channels");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  if (transaction.code() != SQLITE_OK) return Fail(db_, transaction.code(), "cannot save");
  Statement count(db_, "SELECT count(*) FROM lists WHERE name <> ?1");
  int code = count.Bind(1, list.name).Step();
  if (code != SQLITE_ROW) return Fail(db_, code, "cannot save");
  if (static_cast<size_t>(count.Integer(0)) >= kMaxLists) {
    return Invalid("the station log holds at most " + std::to_string(kMaxLists) + " lists");
  }
  Statement remove(db_, "DELETE FROM lists WHERE name = ?1");
  code = remove.Bind(1, list.name).Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot save");
  Statement add(db_, "INSERT INTO lists(name) VALUES(?1)");
  code = add.Bind(1, list.name).Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot save");
  const int64_t id = sqlite3_last_insert_rowid(db_);
  Statement channel(db_,
                    "INSERT INTO channels(list_id, position, frequency_hz, mode, bandwidth_hz,"
                    " name, grp, lockout, priority) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  for (size_t i = 0; i < list.channels.size(); ++i) {
    const kvtscan::Channel& c = list.channels[i];
    code = channel.Bind(1, id)
               .Bind(2, static_cast<int64_t>(i))
               .Bind(3, static_cast<int64_t>(c.frequencyHz))
               .Bind(4, c.mode)
               .Bind(5, static_cast<int64_t>(c.bandwidthHz))
               .Bind(6, c.name)
               .Bind(7, c.group)
               .Bind(8, static_cast<int64_t>(c.lockout))
               .Bind(9, static_cast<int64_t>(c.priority))
               .Step();
    if (code != SQLITE_DONE) return Fail(db_, code, "cannot save");
    channel.Reset();
  }
  code = transaction.Commit();
  if (code != SQLITE_OK) return Fail(db_, code, "cannot save");
  return Status{};
}

Status StationLog::LoadList(const std::string& name, kvtscan::MemoryList* list) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement found(db_, "SELECT id FROM lists WHERE name = ?1");
  int code = found.Bind(1, name).Step();
  if (code == SQLITE_DONE) return Status{Status::kNotFound, "no list named " + name};
  if (code != SQLITE_ROW) return Fail(db_, code, "cannot read");
  Statement rows(db_,
                 "SELECT frequency_hz, mode, bandwidth_hz, name, grp, lockout, priority"
                 " FROM channels WHERE list_id = ?1 ORDER BY position");
  rows.Bind(1, found.Integer(0));
  kvtscan::MemoryList loaded;
  loaded.name = name;
  while ((code = rows.Step()) == SQLITE_ROW) {
    kvtscan::Channel c;
    c.frequencyHz = static_cast<uint64_t>(rows.Integer(0));
    c.mode = rows.Text(1);
    c.bandwidthHz = static_cast<uint32_t>(rows.Integer(2));
    c.name = rows.Text(3);
    c.group = rows.Text(4);
    c.lockout = rows.Integer(5) != 0;
    c.priority = rows.Integer(6) != 0;
    loaded.channels.push_back(std::move(c));
  }
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot read");
  *list = std::move(loaded);
  return Status{};
}

Status StationLog::DeleteList(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement remove(db_, "DELETE FROM lists WHERE name = ?1");
  const int code = remove.Bind(1, name).Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot delete");
  if (sqlite3_changes(db_) == 0) return Status{Status::kNotFound, "no list named " + name};
  return Status{};
}

Status StationLog::ListNames(std::vector<std::string>* names) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement rows(db_, "SELECT name FROM lists ORDER BY name");
  std::vector<std::string> found;
  int code;
  while ((code = rows.Step()) == SQLITE_ROW) found.push_back(rows.Text(0));
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot read");
  *names = std::move(found);
  return Status{};
}

Status StationLog::SetLockout(const std::string& list, size_t index, bool lockout) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement update(db_,
                   "UPDATE channels SET lockout = ?3 WHERE position = ?2 AND list_id ="
                   " (SELECT id FROM lists WHERE name = ?1)");
  const int code = update.Bind(1, list)
                       .Bind(2, static_cast<int64_t>(index))
                       .Bind(3, static_cast<int64_t>(lockout))
                       .Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot change");
  if (sqlite3_changes(db_) == 0) {
    return Status{Status::kNotFound, "no channel " + std::to_string(index) + " in list " + list};
  }
  return Status{};
}

Status StationLog::AddHit(const Hit& hit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement add(db_,
                "INSERT INTO hits(start_ms, end_ms, frequency_hz, channel, mode, peak_dbm,"
                " mean_dbm, list) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  const int code = add.Bind(1, hit.startMs)
                       .Bind(2, hit.endMs)
                       .Bind(3, static_cast<int64_t>(hit.frequencyHz))
                       .Bind(4, hit.channel)
                       .Bind(5, hit.mode)
                       .Bind(6, hit.peakDbm)
                       .Bind(7, hit.meanDbm)
                       .Bind(8, hit.list)
                       .Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot log the hit");
  return Status{};
}

Status StationLog::Hits(int64_t fromMs, int64_t toMs, size_t limit, std::vector<Hit>* hits) {
  if (limit > kMaxHitsPerQuery) limit = kMaxHitsPerQuery;
  std::lock_guard<std::mutex> lock(mutex_);
  Statement rows(db_,
                 "SELECT start_ms, end_ms, frequency_hz, channel, mode, peak_dbm, mean_dbm, list"
                 " FROM hits WHERE start_ms >= ?1 AND start_ms < ?2 ORDER BY start_ms, id"
                 " LIMIT ?3");
  rows.Bind(1, fromMs).Bind(2, toMs).Bind(3, static_cast<int64_t>(limit));
  std::vector<Hit> found;
  int code;
  while ((code = rows.Step()) == SQLITE_ROW) {
    Hit hit;
    hit.startMs = rows.Integer(0);
    hit.endMs = rows.Integer(1);
    hit.frequencyHz = static_cast<uint64_t>(rows.Integer(2));
    hit.channel = rows.Text(3);
    hit.mode = rows.Text(4);
    hit.peakDbm = rows.Real(5);
    hit.meanDbm = rows.Real(6);
    hit.list = rows.Text(7);
    found.push_back(std::move(hit));
  }
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot read the hits");
  *hits = std::move(found);
  return Status{};
}

std::string DefaultStationLogPath() {
  const std::string folder = platform::UserDataDirectory();
  return folder.empty() ? std::string() : folder + "station.db";
}

}  // namespace stationlog
