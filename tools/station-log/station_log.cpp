/*
 * Keeps channel lists, hits, level history and sweeps in one SQLite file and reads them back, the
 * timed records by half-open time spans. Open checks the file, moves a damaged one aside and
 * brings the schema up to date; the StationLog it returns then owns the connection. Its calls
 * share db_ and hold mutex_ for as long as they use it, with a Transaction around writes that take
 * several statements. Statement carries the first prepare or bind error through to Step, so
 * callers check one code. Failures become a Status, and result vectors are replaced only after a
 * complete read.
 */
#include "tools/station-log/station_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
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
    // 1 -> 2: the level history and the sweeps. A receiver's rows are one record whoever wrote
    // them: one row per receiver and time. Sweep levels are float32, little-endian.
    "CREATE TABLE receivers(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE levels(seq INTEGER PRIMARY KEY, receiver_id INTEGER NOT NULL REFERENCES"
    " receivers(id), time_ms INTEGER NOT NULL, frequency_hz INTEGER NOT NULL, mode TEXT NOT NULL,"
    " level_dbm REAL NOT NULL, UNIQUE(receiver_id, time_ms));"
    "CREATE INDEX levels_by_time ON levels(time_ms);"
    "CREATE TABLE sweeps(id INTEGER PRIMARY KEY, receiver_id INTEGER NOT NULL REFERENCES"
    " receivers(id), start_ms INTEGER NOT NULL, low_hz INTEGER NOT NULL, high_hz INTEGER NOT NULL,"
    " step_hz INTEGER NOT NULL, levels BLOB NOT NULL, UNIQUE(receiver_id, start_ms));"
    "CREATE INDEX sweeps_by_start ON sweeps(start_ms);",
};

// Turns an SQLite result code into a Status, with the connection's own words in the message.
// sqlite3_errmsg tells of the latest call on db, so this has to run before anything else uses or
// closes the connection.
Status Fail(sqlite3* db, int code, const std::string& what) {
  Status status;
  // Extended result codes keep the primary code in the low byte. SQLITE_BUSY_SNAPSHOT, for
  // example, is 517, and 517 & 0xff is 5, which is SQLITE_BUSY, so it is reported as kBusy like
  // the plain code.
  switch (code & 0xff) {
    case SQLITE_FULL: status.kind = Status::kFull; break;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM: status.kind = Status::kReadOnly; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: status.kind = Status::kBusy; break;
    default: status.kind = Status::kFailed; break;
  }
  // Opening can fail without leaving a handle at all; the text then comes from the code alone.
  status.message = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  return status;
}

Status Invalid(const std::string& message) { return Status{Status::kInvalid, message}; }

// A prepared statement, finalised when it goes.
class Statement {
 public:
  // A failed prepare leaves statement_ null and its code in code_. Nothing is reported here: binds
  // can still be chained, and Step hands the code back.
  Statement(sqlite3* db, const char* sql) {
    code_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
  }
  // Finalising also ends a read that stopped at a row. Finalising a null statement does nothing,
  // so a failed prepare needs no case of its own.
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return code_ == SQLITE_OK; }
  int code() const { return code_; }
  // The integer and double overloads are equally good matches for a uint64_t, size_t or bool,
  // which makes such a call ambiguous. That is why callers cast those to int64_t first.
  Statement& Bind(int index, int64_t value) {
    Keep(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  Statement& Bind(int index, double value) {
    Keep(sqlite3_bind_double(statement_, index, value));
    return *this;
  }
  // Has its own name because a std::string passed to Bind is stored as text. An empty string still
  // gives a non-null pointer, so it is stored as an empty blob and not as NULL, which a NOT NULL
  // column would refuse.
  Statement& BindBlob(int index, const std::string& bytes) {
    Keep(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                           SQLITE_TRANSIENT));
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string may change or go
  // before Step. The length is passed, so the value need not end at its first zero byte.
  Statement& Bind(int index, const std::string& value) {
    Keep(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                           SQLITE_TRANSIENT));
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    // A failed prepare or bind stops the statement here, so it never runs with a parameter left
    // unset.
    if (code_ != SQLITE_OK) return code_;
    return sqlite3_step(statement_);
  }
  // SQL NULL reads as 0. Where that has to be told from a stored 0, as with min() over an empty
  // table in Prune, the column is read with Text too.
  int64_t Integer(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  // NULL becomes an empty string. The length is asked for after the text, since
  // sqlite3_column_text may convert the value and sqlite3_column_bytes then counts the converted
  // form.
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  // SQLite returns a null pointer for a blob of length zero as well as for NULL; both become an
  // empty string.
  std::string Blob(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(bytes),
                             static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  // Makes the statement ready for the next row of a loop: SQLite refuses new bindings on a
  // statement that has been stepped and not reset. An error kept in code_ stays, so a failed bind
  // is not forgotten.
  void Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

 private:
  // Keeps the first error only. After a failed prepare each bind fails too, with a less telling
  // code that would otherwise hide the cause.
  void Keep(int code) {
    if (code_ == SQLITE_OK && code != SQLITE_OK) code_ = code;
  }
  sqlite3_stmt* statement_ = nullptr;
  int code_ = SQLITE_OK;
};

// Runs all the statements in sql one after the other and stops at the first that fails. The
// upgrade steps, which hold several statements each, rely on this.
int Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// A write transaction, rolled back unless committed. BEGIN IMMEDIATE takes the write lock at once,
// so that two writers wait for each other (up to the busy time-out) instead of one failing midway.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { code_ = Execute(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    // Nothing is rolled back if BEGIN failed, as there is no transaction of ours to end. A failed
    // COMMIT leaves done_ false, so the transaction it may have left open is rolled back here.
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

// Reads the number that the upgrade stores in the file's header. SQLite gives 0 for a file it has
// just created, which is why the first upgrade step starts from 0.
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
  // A file that is not a database fails here with an error code and no verdict. Faults inside a
  // readable database arrive as a row of text instead, so the caller has to look at both.
  if (code != SQLITE_ROW) return code;
  *verdict = statement.Text(0);
  return SQLITE_OK;
}

// Tells a file that is itself bad from trouble around it, such as a lock or a full disk. Only the
// former leads to the file being set aside, so widening this test would move sound logs away.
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
  // Two files set aside under the same stamp must not overwrite each other: if the stem is taken,
  // the name becomes stem-2, then stem-3, until a free one is found.
  for (int n = 2; fs::exists(name); ++n) name = stem + "-" + std::to_string(n);
  std::error_code error;
  // The database goes first. If it cannot be moved, the function returns with its journal files
  // still beside it and nothing changed.
  fs::rename(path, name, error);
  if (error) {
    *why = error.message();
    return false;
  }
  // The write-ahead log and its shared-memory index are found by SQLite through the database's
  // name. Left behind, they would sit beside the new log made at the same path.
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
  // Stays local until everything has succeeded; on failure the caller's *out is left as it was.
  sqlite3* db = nullptr;
  int code =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails. It carries the error text and
  // still has to be closed, in that order.
  if (code != SQLITE_OK) {
    Status status = Fail(db, code, "cannot open " + path);
    sqlite3_close(db);
    return status;
  }
  // A lock held by another connection is waited for up to this long before a call returns
  // SQLITE_BUSY. It is set before the first read, so the check below waits too.
  sqlite3_busy_timeout(db, kBusyWaitMs);
  sqlite3_extended_result_codes(db, 1);
  // Shared way out for failures: the code decides whether the file counts as damaged, and the
  // message is read from the connection before it is closed.
  auto give_up = [&](int failed, const std::string& what) {
    *damaged = IsDamage(failed);
    Status status = Fail(db, failed, what + " " + path);
    sqlite3_close(db);
    return status;
  };
  std::string verdict;
  // The check comes before anything reads or changes the schema, so upgrades start from a file
  // SQLite found sound.
  code = QuickCheck(db, &verdict);
  if (code != SQLITE_OK) return give_up(code, "cannot read");
  if (verdict != "ok") {
    // The check itself ran without an error code here, so IsDamage has nothing to judge and the
    // damage is flagged by hand.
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
  // The bound belongs to this connection and is not stored in the file, so it is set at each
  // opening; 0 keeps SQLite's own limit. A write that needs more pages fails with SQLITE_FULL,
  // which Fail reports as kFull.
  if (options.maxPages != 0) {
    code = Pragma(db, "PRAGMA max_page_count=" + std::to_string(options.maxPages));
    if (code != SQLITE_OK) return give_up(code, "cannot bound");
  }
  // SQLite keeps this setting per connection and ignores it inside a transaction, so it has to
  // come before the upgrade begins. SaveList and DeleteList need it: they delete only the row in
  // lists and leave its channels to ON DELETE CASCADE.
  Execute(db, "PRAGMA foreign_keys=ON");

  // Takes the write lock even if the log is already current, because the version read so far could
  // be changed by another program until the lock is held.
  Transaction upgrade(db);
  if (upgrade.code() != SQLITE_OK) return give_up(upgrade.code(), "cannot write");
  // Read again inside the transaction: another program may have upgraded it meanwhile.
  code = SchemaVersion(db, &version);
  if (code != SQLITE_OK) return give_up(code, "cannot read the schema version of");
  if (version > kSchemaVersion) {
    sqlite3_close(db);
    return Newer(path, version);
  }
  // A negative version would index kUpgrades before its start, so it is treated as damage.
  if (version < 0) return give_up(SQLITE_CORRUPT, "negative schema version in");
  // kUpgrades[step] leads from version step to step + 1. A new file at 0 starts with the first
  // entry, a log at 1 with the second, and a current log runs none.
  for (int step = version; step < kSchemaVersion; ++step) {
    code = Execute(db, kUpgrades[step]);
    if (code != SQLITE_OK) return give_up(code, "cannot upgrade");
  }
  // The version number lives in the database header and is written under the same transaction as
  // the tables. The new schema and its number therefore appear together or not at all.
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

// Levels are compared exactly, without a tolerance, so a NaN level makes a hit unequal even to
// itself.
bool Hit::operator==(const Hit& other) const {
  return startMs == other.startMs && endMs == other.endMs && frequencyHz == other.frequencyHz &&
         channel == other.channel && mode == other.mode && peakDbm == other.peakDbm &&
         meanDbm == other.meanDbm && list == other.list;
}

// Returns null whenever *status is not ok. *notice is filled only when a damaged log was set
// aside, and it can be set even if the new log then fails to open, so callers should look at it in
// both cases.
std::unique_ptr<StationLog> StationLog::Open(const std::string& path, const OpenOptions& options,
                                             std::string* notice, Status* status) {
  notice->clear();
  std::error_code error;
  const fs::path folder = fs::path(path).parent_path();
  // A bare file name has no parent folder and skips this. A folder that already exists is not an
  // error.
  if (!folder.empty()) fs::create_directories(folder, error);
  if (error) {
    *status = Status{Status::kReadOnly,
                     "cannot make the folder " + folder.string() + ": " + error.message()};
    return nullptr;
  }
  sqlite3* db = nullptr;
  bool damaged = false;
  *status = OpenAndUpgrade(path, options, &db, &damaged);
  // One retry only: the path is free after the move, so the second call starts a new file. If that
  // fails as well, its status is returned and nothing more is moved.
  if (damaged) {
    std::string aside, why;
    // Without the move no new log is made, so the damaged file stays at its path and is not
    // overwritten.
    if (!SetAside(path, &aside, &why)) {
      *status = Status{Status::kFailed, status->message + "; it cannot be set aside: " + why};
      return nullptr;
    }
    *notice = "The station log " + path + " was damaged (" + status->message +
              "); it was set aside as " + aside + " and a new one was made.";
    *status = OpenAndUpgrade(path, options, &db, &damaged);
  }
  if (!status->ok()) return nullptr;
  // From here the connection belongs to the StationLog, whose destructor closes it.
  return std::unique_ptr<StationLog>(new StationLog(db, path));
}

// sqlite3_close refuses while statements are unfinalised. Statements here are locals of the calls
// that use them, so none is left once those calls have returned.
StationLog::~StationLog() { sqlite3_close(db_); }

// Replaces the whole list of that name, or adds it. The old list is deleted and the new one
// inserted in one transaction, so a failure at any point leaves the old list in place.
Status StationLog::SaveList(const kvtscan::MemoryList& list) {
  // The length is counted in bytes, so a name with characters outside ASCII reaches the limit with
  // fewer characters.
  if (list.name.empty() || list.name.size() > kMaxListNameBytes) {
    return Invalid("a list's name takes 1 to " + std::to_string(kMaxListNameBytes) + " bytes");
  }
  if (list.channels.size() > kvtscan::kMaxChannels) {
    return Invalid("a list holds at most " + std::to_string(kvtscan::kMaxChannels) + " channels");
  }
  // The lock is taken before the Transaction is made, so on an early return the rollback runs
  // before another thread gets the connection.
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  if (transaction.code() != SQLITE_OK) return Fail(db_, transaction.code(), "cannot save");
  // Lists of other names are counted, so that a full log still lets an existing list be saved
  // again: with kMaxLists stored, saving one of them counts kMaxLists - 1 and passes, while a new
  // name counts kMaxLists and is refused.
  Statement count(db_, "SELECT count(*) FROM lists WHERE name <> ?1");
  int code = count.Bind(1, list.name).Step();
  if (code != SQLITE_ROW) return Fail(db_, code, "cannot save");
  if (static_cast<size_t>(count.Integer(0)) >= kMaxLists) {
    return Invalid("the station log holds at most " + std::to_string(kMaxLists) + " lists");
  }
  // The channels go with the list through the cascade. SQLite may give the new list the id just
  // freed, and channels left under it would clash with the new ones on (list_id, position).
  Statement remove(db_, "DELETE FROM lists WHERE name = ?1");
  code = remove.Bind(1, list.name).Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot save");
  Statement add(db_, "INSERT INTO lists(name) VALUES(?1)");
  code = add.Bind(1, list.name).Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot save");
  // Has to be read before the channels are inserted, since each of those inserts changes the
  // connection's last row id.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  Statement channel(db_,
                    "INSERT INTO channels(list_id, position, frequency_hz, mode, bandwidth_hz,"
                    " name, grp, lockout, priority) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  // The index in the vector is stored as the position, counted from 0. LoadList sorts by it and
  // SetLockout finds a channel by it.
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

// An unknown name gives kNotFound, while a known list without channels loads as an empty one.
// *list changes only on success.
Status StationLog::LoadList(const std::string& name, kvtscan::MemoryList* list) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement found(db_, "SELECT id FROM lists WHERE name = ?1");
  int code = found.Bind(1, name).Step();
  if (code == SQLITE_DONE) return Status{Status::kNotFound, "no list named " + name};
  if (code != SQLITE_ROW) return Fail(db_, code, "cannot read");
  // The first statement still stands on its row while this one runs. That keeps SQLite's read
  // transaction open, so the id and the channels come from the same state even if another program
  // saves the list in between.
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
  // The loop ends on any code but SQLITE_ROW. Only SQLITE_DONE means the channels are complete;
  // otherwise a list cut short would be returned as whole.
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot read");
  *list = std::move(loaded);
  return Status{};
}

// One statement is a transaction of its own in SQLite, and the cascade to the channels is part of
// it.
Status StationLog::DeleteList(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement remove(db_, "DELETE FROM lists WHERE name = ?1");
  const int code = remove.Bind(1, name).Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot delete");
  // sqlite3_changes counts rows the statement deleted itself, not those removed by the cascade, so
  // 0 means that no list had the name.
  if (sqlite3_changes(db_) == 0) return Status{Status::kNotFound, "no list named " + name};
  return Status{};
}

// Names come back in SQLite's default byte order, so capitals sort before small ASCII letters.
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

// Changes one channel in place without rewriting the list. The index is the channel's position in
// the list as it was last saved, so one taken from an older copy may point to another channel.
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
  // SQLite counts the rows matched, even where the value stays the same, so setting a lockout
  // twice succeeds. Zero covers both an unknown list and an index past its end.
  if (sqlite3_changes(db_) == 0) {
    return Status{Status::kNotFound, "no channel " + std::to_string(index) + " in list " + list};
  }
  return Status{};
}

// Hits have no uniqueness rule: adding the same hit twice stores it twice. The channel and the
// list are kept as text, so a hit outlives the list it names.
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
  // Clamped before the cast to a signed value, because SQLite takes a negative LIMIT as no limit.
  // A limit of 0 gives no rows and still succeeds.
  if (limit > kMaxHitsPerQuery) limit = kMaxHitsPerQuery;
  std::lock_guard<std::mutex> lock(mutex_);
  // The start is included and the end is not, so adjoining spans share no hit. Only the hit's
  // start counts: one that began before fromMs is left out even if it lasted into the span. The id
  // settles the order of equal starts.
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

// seq is left out, as it is given by the log: a row read back equals the row that was written.
bool LevelRow::operator==(const LevelRow& other) const {
  return receiver == other.receiver && timeMs == other.timeMs && frequencyHz == other.frequencyHz &&
         mode == other.mode && levelDbm == other.levelDbm;
}

bool FrequencyChange::operator==(const FrequencyChange& other) const {
  return timeMs == other.timeMs && frequencyHz == other.frequencyHz && mode == other.mode;
}

// Leaves out the id, which the log assigns. The levels have to match exactly, element by element.
bool Sweep::operator==(const Sweep& other) const {
  return receiver == other.receiver && startMs == other.startMs && lowHz == other.lowHz &&
         highHz == other.highHz && stepHz == other.stepHz && levels == other.levels;
}

// Finds the receiver's id and adds the receiver if it is new. It takes neither the lock nor a
// transaction: AddLevels and AddSweep call it inside theirs, so a new receiver is rolled back
// along with rows that fail.
Status StationLog::ReceiverId(const std::string& receiver, int64_t* id) {
  Statement add(db_, "INSERT OR IGNORE INTO receivers(name) VALUES(?1)");
  int code = add.Bind(1, receiver).Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot note the receiver");
  // The id is looked up and not taken from the last insert, because an ignored insert leaves the
  // last row id at that of some earlier row.
  Statement found(db_, "SELECT id FROM receivers WHERE name = ?1");
  code = found.Bind(1, receiver).Step();
  if (code != SQLITE_ROW) return Fail(db_, code, "cannot note the receiver");
  *id = found.Integer(0);
  return Status{};
}

// Writes all the rows or, on an error, none. A row whose receiver and time are already recorded is
// skipped and the first one stays, so a batch can be sent again without doubling. *written counts
// only the rows that were new; a null pointer is allowed.
Status StationLog::AddLevels(const std::vector<LevelRow>& rows, size_t* written) {
  for (const LevelRow& row : rows) {
    if (row.receiver.size() > kMaxReceiverBytes) {
      return Invalid("a receiver's name takes at most " + std::to_string(kMaxReceiverBytes) +
                     " bytes");
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  if (transaction.code() != SQLITE_OK) return Fail(db_, transaction.code(), "cannot record");
  Statement add(db_,
                "INSERT OR IGNORE INTO levels(receiver_id, time_ms, frequency_hz, mode, level_dbm)"
                " VALUES(?1, ?2, ?3, ?4, ?5)");
  size_t added = 0;
  std::string last;
  int64_t id = 0;
  for (const LevelRow& row : rows) {
    // Looks the receiver up only when it differs from the row before, so rows grouped by receiver
    // cost one lookup per group. SQLite numbers ids from 1, so 0 marks that none is known yet;
    // this matters when the first name is empty and equals the initial last.
    if (id == 0 || row.receiver != last) {
      Status status = ReceiverId(row.receiver, &id);
      if (!status.ok()) return status;
      last = row.receiver;
    }
    const int code = add.Bind(1, id)
                         .Bind(2, row.timeMs)
                         .Bind(3, static_cast<int64_t>(row.frequencyHz))
                         .Bind(4, row.mode)
                         .Bind(5, row.levelDbm)
                         .Step();
    if (code != SQLITE_DONE) return Fail(db_, code, "cannot record");
    // An ignored insert changes 0 rows and a stored one 1, so the sum leaves out duplicates.
    added += static_cast<size_t>(sqlite3_changes(db_));
    add.Reset();
  }
  const int code = transaction.Commit();
  if (code != SQLITE_OK) return Fail(db_, code, "cannot record");
  // Set after the commit, so a count is never reported for rows that were rolled back.
  if (written != nullptr) *written = added;
  return Status{};
}

namespace {

// The receiver's id for a query: 0 for every receiver, -1 for one the log does not know (no rows).
int ReceiverFilter(sqlite3* db, const std::string& receiver, int64_t* id) {
  *id = 0;
  // An empty name asks for all receivers. The queries test ?3 = 0 OR receiver_id = ?3, so 0
  // switches the filter off, and -1 matches no row because ids start at 1.
  if (receiver.empty()) return SQLITE_OK;
  Statement found(db, "SELECT id FROM receivers WHERE name = ?1");
  const int code = found.Bind(1, receiver).Step();
  if (code == SQLITE_DONE) {
    *id = -1;
    return SQLITE_OK;
  }
  if (code != SQLITE_ROW) return code;
  *id = found.Integer(0);
  return SQLITE_OK;
}

// Writes each float's 32 bits lowest byte first, whatever the machine's byte order, so a log can
// be read on another machine. For example -100.0f has the bits 0xC2C80000 and becomes the bytes 00
// 00 C8 C2.
std::string EncodeLevels(const std::vector<float>& levels) {
  std::string bytes;
  bytes.reserve(levels.size() * 4);
  for (float level : levels) {
    uint32_t bits;
    static_assert(sizeof bits == sizeof level, "float is 32 bits");
    std::memcpy(&bits, &level, sizeof bits);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
  }
  return bytes;
}

// The reverse of EncodeLevels. The number of levels is the byte count divided by 4, and a
// remainder of 1 to 3 bytes is dropped. The cast to unsigned char keeps bytes from 0x80 up from
// being sign-extended into the higher bits.
std::vector<float> DecodeLevels(const std::string& bytes) {
  std::vector<float> levels(bytes.size() / 4);
  for (size_t i = 0; i < levels.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
      bits |= uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
    std::memcpy(&levels[i], &bits, sizeof bits);
  }
  return levels;
}

}  // namespace

// Reads the history a page at a time. The caller passes the time and seq of the last row it got,
// and the next page starts right after it. Unlike an offset, this does not skip or repeat rows
// when older ones are pruned between pages.
Status StationLog::Levels(const std::string& receiver, int64_t fromMs, int64_t toMs,
                          int64_t afterMs, int64_t afterSeq, size_t limit,
                          std::vector<LevelRow>* rows) {
  if (limit > kMaxLevelsPerQuery) limit = kMaxLevelsPerQuery;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t id = 0;
  int code = ReceiverFilter(db_, receiver, &id);
  if (code != SQLITE_OK) return Fail(db_, code, "cannot read the history");
  // Time alone cannot mark the place, as several receivers may have rows at one time. After (5000,
  // 12), a row at 5000 with seq 13 is still returned and one with seq 11 is not. The ORDER BY has
  // to use the same pair.
  Statement query(db_,
                  "SELECT l.seq, r.name, l.time_ms, l.frequency_hz, l.mode, l.level_dbm"
                  " FROM levels l JOIN receivers r ON r.id = l.receiver_id"
                  " WHERE l.time_ms >= ?1 AND l.time_ms < ?2 AND (?3 = 0 OR l.receiver_id = ?3)"
                  " AND (l.time_ms > ?4 OR (l.time_ms = ?4 AND l.seq > ?5))"
                  " ORDER BY l.time_ms, l.seq LIMIT ?6");
  query.Bind(1, fromMs)
      .Bind(2, toMs)
      .Bind(3, id)
      .Bind(4, afterMs)
      .Bind(5, afterSeq)
      .Bind(6, static_cast<int64_t>(limit));
  std::vector<LevelRow> found;
  while ((code = query.Step()) == SQLITE_ROW) {
    LevelRow row;
    row.seq = query.Integer(0);
    row.receiver = query.Text(1);
    row.timeMs = query.Integer(2);
    row.frequencyHz = static_cast<uint64_t>(query.Integer(3));
    row.mode = query.Text(4);
    row.levelDbm = query.Real(5);
    found.push_back(std::move(row));
  }
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot read the history");
  *rows = std::move(found);
  return Status{};
}

// Reduces a span to at most `points` buckets, each with the lowest and highest level, so short
// peaks survive the thinning. Stretches without rows give no bucket, so the result may be shorter
// than `points`; a bucket's place is told by its times, not its index.
Status StationLog::LevelsThinned(const std::string& receiver, int64_t fromMs, int64_t toMs,
                                 size_t points, std::vector<LevelBucket>* buckets) {
  if (points == 0 || points > kMaxBuckets) {
    return Invalid("a span is thinned to 1 to " + std::to_string(kMaxBuckets) + " points");
  }
  // Also keeps the span from being 0, by which the bucket number below is divided.
  if (toMs <= fromMs) return Invalid("a span ends after it starts");
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t id = 0;
  int code = ReceiverFilter(db_, receiver, &id);
  if (code != SQLITE_OK) return Fail(db_, code, "cannot read the history");
  // The stretch of a row: (time - from) * points / (to - from), in integers; the product stays
  // below 2^63 for any span of the record (points <= kMaxBuckets, spans below 2^49 ms). The rows
  // are read once, in time order, and folded here: one pass over the span's part of the index.
  const int64_t span = toMs - fromMs;
  if (span > (int64_t{1} << 49)) return Invalid("a span is at most 2^49 ms");
  Statement query(db_,
                  "SELECT time_ms, frequency_hz, level_dbm FROM levels"
                  " WHERE time_ms >= ?1 AND time_ms < ?2 AND (?3 = 0 OR receiver_id = ?3)"
                  " ORDER BY time_ms, seq");
  query.Bind(1, fromMs).Bind(2, toMs).Bind(3, id);
  std::vector<LevelBucket> found;
  int64_t current = -1;
  while ((code = query.Step()) == SQLITE_ROW) {
    const int64_t timeMs = query.Integer(0);
    const double level = query.Real(2);
    // With a span of 1000 ms and 4 points, offsets 0 to 249 fall in bucket 0, 250 in bucket 1 and
    // 999 in bucket 3. As timeMs is below toMs, the result stays below points.
    const int64_t bucket = (timeMs - fromMs) * static_cast<int64_t>(points) / span;
    // Rows come in time order, so the bucket number never falls and a change means a new bucket.
    // The initial -1 matches no bucket, so the first row opens one before found.back() is used.
    if (bucket != current) {
      current = bucket;
      LevelBucket next;
      next.firstMs = timeMs;
      next.minDbm = next.maxDbm = level;
      found.push_back(next);
    }
    LevelBucket& last = found.back();
    last.lastMs = timeMs;
    last.minDbm = std::min(last.minDbm, level);
    last.maxDbm = std::max(last.maxDbm, level);
    // Overwritten by each row, so the bucket ends up with the frequency of its last one.
    last.frequencyHz = static_cast<uint64_t>(query.Integer(1));
    ++last.rows;
  }
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot read the history");
  *buckets = std::move(found);
  return Status{};
}

// Gives the rows at which the frequency or the mode differs from the row before, in time order, so
// a long stay on one frequency takes a single entry.
Status StationLog::FrequencyChanges(const std::string& receiver, int64_t fromMs, int64_t toMs,
                                    size_t limit, std::vector<FrequencyChange>* changes) {
  if (limit > kMaxLevelsPerQuery) limit = kMaxLevelsPerQuery;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t id = 0;
  int code = ReceiverFilter(db_, receiver, &id);
  if (code != SQLITE_OK) return Fail(db_, code, "cannot read the history");
  // lag() fetches the values of the previous row in the span. The first row has none, so was_hz is
  // NULL and the row is kept: the result starts with what was tuned at the first row. The
  // comparison is done outside the subquery because SQL does not allow window functions in WHERE.
  Statement query(
      db_,
      "SELECT time_ms, frequency_hz, mode FROM (SELECT time_ms, frequency_hz, mode,"
      " lag(frequency_hz) OVER w AS was_hz, lag(mode) OVER w AS was_mode"
      " FROM levels WHERE time_ms >= ?1 AND time_ms < ?2 AND (?3 = 0 OR receiver_id = ?3)"
      " WINDOW w AS (ORDER BY time_ms, seq))"
      " WHERE was_hz IS NULL OR was_hz <> frequency_hz OR was_mode <> mode"
      " ORDER BY time_ms LIMIT ?4");
  query.Bind(1, fromMs).Bind(2, toMs).Bind(3, id).Bind(4, static_cast<int64_t>(limit));
  std::vector<FrequencyChange> found;
  while ((code = query.Step()) == SQLITE_ROW) {
    FrequencyChange change;
    change.timeMs = query.Integer(0);
    change.frequencyHz = static_cast<uint64_t>(query.Integer(1));
    change.mode = query.Text(2);
    found.push_back(std::move(change));
  }
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot read the history");
  *changes = std::move(found);
  return Status{};
}

// Stores one sweep with its levels in a single blob. A second sweep of the same receiver and start
// time is ignored and still reported as success; the first one stays.
Status StationLog::AddSweep(const Sweep& sweep) {
  if (sweep.receiver.size() > kMaxReceiverBytes) {
    return Invalid("a receiver's name takes at most " + std::to_string(kMaxReceiverBytes) +
                   " bytes");
  }
  if (sweep.levels.empty() || sweep.levels.size() > kMaxSweepSteps) {
    return Invalid("a sweep holds 1 to " + std::to_string(kMaxSweepSteps) + " levels");
  }
  // The frequency of a level is not stored, only low, high and step, so the count has to fit them.
  // From 100 in steps of 25, five levels end at 100 + 25 * 4 = 200. A single level needs high
  // equal to low, and its step may be 0.
  if (sweep.highHz != sweep.lowHz + sweep.stepHz * (sweep.levels.size() - 1) ||
      (sweep.levels.size() > 1 && sweep.stepHz == 0)) {
    return Invalid("a sweep's levels are one per step from its low to its high frequency");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  if (transaction.code() != SQLITE_OK) return Fail(db_, transaction.code(), "cannot log the sweep");
  int64_t id = 0;
  Status status = ReceiverId(sweep.receiver, &id);
  if (!status.ok()) return status;
  Statement add(db_,
                "INSERT OR IGNORE INTO sweeps(receiver_id, start_ms, low_hz, high_hz, step_hz,"
                " levels) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  int code = add.Bind(1, id)
                 .Bind(2, sweep.startMs)
                 .Bind(3, static_cast<int64_t>(sweep.lowHz))
                 .Bind(4, static_cast<int64_t>(sweep.highHz))
                 .Bind(5, static_cast<int64_t>(sweep.stepHz))
                 .BindBlob(6, EncodeLevels(sweep.levels))
                 .Step();
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot log the sweep");
  code = transaction.Commit();
  if (code != SQLITE_OK) return Fail(db_, code, "cannot log the sweep");
  return Status{};
}

// Selects by start time, like Hits, with the oldest first. The limit counts whole sweeps, each
// with its full set of levels.
Status StationLog::Sweeps(const std::string& receiver, int64_t fromMs, int64_t toMs, size_t limit,
                          std::vector<Sweep>* sweeps) {
  if (limit > kMaxSweepsPerQuery) limit = kMaxSweepsPerQuery;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t id = 0;
  int code = ReceiverFilter(db_, receiver, &id);
  if (code != SQLITE_OK) return Fail(db_, code, "cannot read the sweeps");
  Statement query(db_,
                  "SELECT s.id, r.name, s.start_ms, s.low_hz, s.high_hz, s.step_hz, s.levels"
                  " FROM sweeps s JOIN receivers r ON r.id = s.receiver_id"
                  " WHERE s.start_ms >= ?1 AND s.start_ms < ?2 AND (?3 = 0 OR s.receiver_id = ?3)"
                  " ORDER BY s.start_ms, s.id LIMIT ?4");
  query.Bind(1, fromMs).Bind(2, toMs).Bind(3, id).Bind(4, static_cast<int64_t>(limit));
  std::vector<Sweep> found;
  while ((code = query.Step()) == SQLITE_ROW) {
    Sweep sweep;
    sweep.id = query.Integer(0);
    sweep.receiver = query.Text(1);
    sweep.startMs = query.Integer(2);
    sweep.lowHz = static_cast<uint64_t>(query.Integer(3));
    sweep.highHz = static_cast<uint64_t>(query.Integer(4));
    sweep.stepHz = static_cast<uint64_t>(query.Integer(5));
    sweep.levels = DecodeLevels(query.Blob(6));
    found.push_back(std::move(sweep));
  }
  if (code != SQLITE_DONE) return Fail(db_, code, "cannot read the sweeps");
  *sweeps = std::move(found);
  return Status{};
}

// Expects the caller to hold mutex_: Prune calls it with the lock already taken, where BytesInUse
// would lock the same std::mutex a second time.
Status StationLog::BytesInUseLocked(uint64_t* bytes) {
  // Deleted rows leave their pages on the free list, and the file need not shrink. Only the pages
  // in use are counted, or pruning by size would see no progress. With 1000 pages, 200 of them
  // free, at 4096 bytes each, the result is 800 * 4096 = 3276800.
  Statement pages(db_,
                  "SELECT (SELECT page_count FROM pragma_page_count()) -"
                  " (SELECT freelist_count FROM pragma_freelist_count()),"
                  " (SELECT page_size FROM pragma_page_size())");
  const int code = pages.Step();
  if (code != SQLITE_ROW) return Fail(db_, code, "cannot measure the log");
  *bytes = static_cast<uint64_t>(pages.Integer(0)) * static_cast<uint64_t>(pages.Integer(1));
  return Status{};
}

Status StationLog::BytesInUse(uint64_t* bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return BytesInUseLocked(bytes);
}

// Removes old levels and sweeps in batches, first by age and then by size; lists and hits are not
// touched. *more asks the caller to call again, which lets other threads and programs use the log
// between batches. A limit of 0 switches that rule off.
Status StationLog::Prune(const Retention& retention, int64_t nowMs, bool* more) {
  *more = false;
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  if (transaction.code() != SQLITE_OK) return Fail(db_, transaction.code(), "cannot prune");
  const int64_t batch = static_cast<int64_t>(kPruneBatchRows);
  size_t removed = 0;
  if (retention.days != 0) {
    // 86400000 is the number of milliseconds in a day. The product is formed in 64 bits, since 30
    // days already make 2592000000, more than a signed 32-bit value holds.
    const int64_t before = nowMs - int64_t{retention.days} * 86400000;
    // The inner SELECT picks the oldest rows first and bounds the batch, so an interrupted
    // clean-up leaves a history without gaps in its newer part.
    Statement levels(db_,
                     "DELETE FROM levels WHERE seq IN (SELECT seq FROM levels WHERE time_ms < ?1"
                     " ORDER BY time_ms LIMIT ?2)");
    int code = levels.Bind(1, before).Bind(2, batch).Step();
    if (code != SQLITE_DONE) return Fail(db_, code, "cannot prune");
    // Kept now, because the delete from sweeps replaces the count that sqlite3_changes returns.
    removed = static_cast<size_t>(sqlite3_changes(db_));
    // A sweep weighs about as much as kPruneBatchRows / 16 rows of a wide range.
    Statement sweeps(db_,
                     "DELETE FROM sweeps WHERE id IN (SELECT id FROM sweeps WHERE start_ms < ?1"
                     " ORDER BY start_ms LIMIT ?2)");
    code = sweeps.Bind(1, before).Bind(2, batch / 16).Step();
    if (code != SQLITE_DONE) return Fail(db_, code, "cannot prune");
    *more = removed == kPruneBatchRows ||
            sqlite3_changes(db_) == static_cast<int>(kPruneBatchRows / 16);
  }
  // The size rule waits until no full batch was removed by age, so nothing within the age limit is
  // given up while expired rows may remain.
  if (!*more && retention.megabytes != 0) {
    uint64_t bytes = 0;
    Status status = BytesInUseLocked(&bytes);
    if (!status.ok()) return status;
    // A megabyte is 1000000 bytes here, so a limit of 500 allows 500000000 bytes.
    if (bytes > uint64_t{retention.megabytes} * 1000000) {
      // The older of the oldest row and the oldest sweep goes first.
      Statement oldest(db_,
                       "SELECT (SELECT min(time_ms) FROM levels),"
                       " (SELECT min(start_ms) FROM sweeps)");
      int code = oldest.Step();
      if (code != SQLITE_ROW) return Fail(db_, code, "cannot prune");
      // Read as text to see whether a table is empty: min() over no rows is NULL, which Text turns
      // into an empty string, while Integer would give 0 and pass for a very old time.
      const std::string row = oldest.Text(0), sweep = oldest.Text(1);
      const bool sweepsFirst =
          row.empty() || (!sweep.empty() && oldest.Integer(1) < oldest.Integer(0));
      // Equal times let the levels go first. With both tables empty the sweeps branch runs and
      // deletes nothing, so *more stays false and a caller repeating the call comes to an end even
      // if the log is still over its limit.
      Statement remove(db_, sweepsFirst ? "DELETE FROM sweeps WHERE id IN (SELECT id FROM sweeps"
                                          " ORDER BY start_ms LIMIT ?1)"
                                        : "DELETE FROM levels WHERE seq IN (SELECT seq FROM levels"
                                          " ORDER BY time_ms LIMIT ?1)");
      code = remove.Bind(1, sweepsFirst ? batch / 16 : batch).Step();
      if (code != SQLITE_DONE) return Fail(db_, code, "cannot prune");
      // Still over is seen on the next call, once the pages are set free by this commit.
      *more = sqlite3_changes(db_) > 0;
    }
  }
  // The deletes by age and by size are committed together; an earlier return rolls back both.
  const int code = transaction.Commit();
  if (code != SQLITE_OK) return Fail(db_, code, "cannot prune");
  return Status{};
}

// An empty result means that no user data folder is known. The file name is appended without a
// separator, so the folder has to end with one.
std::string DefaultStationLogPath() {
  const std::string folder = platform::UserDataDirectory();
  return folder.empty() ? std::string() : folder + "station.db";
}

}  // namespace stationlog
