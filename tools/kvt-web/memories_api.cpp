/*
 * Turns the page's HTTP requests into work on the station log, the receiver and the scanner, and
 * answers in JSON, or in CSV for an export. A request that changes something passes the permission
 * check, then the parsing of its body, then the opening of the log or the check for a scanner, and
 * only then are its fields read; the first step to fail writes the answer and the handler just
 * returns. One log, opened when first needed, is shared by the handlers. mutex_ covers its
 * opening, while editMutex_ is held from load to save where a handler rewrites a list. Tuning goes
 * through feed_, scanning through scan_, which may be null.
 */
#include "tools/kvt-web/memories_api.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "tools/kvt-scan/memories.h"
#include "tools/kvt-web/web_server.h"

namespace kvtweb {
namespace {

using nlohmann::json;

constexpr char kNoScanner[] = "no scanner in this program";
// Hits looked back on when the page does not say since when: a day.
constexpr int64_t kDefaultHitsBackMs = 24LL * 3600 * 1000;

// Text from a file may quote bytes that are not UTF-8: they are replaced, never a failure.
void Answer(httplib::Response& res, const json& body) {
  // The body goes out on one line with non-ASCII text left as UTF-8. The status is not touched
  // here, so a caller wanting another than the server's default sets it as well. Without the
  // replace handler, dump() would throw on a bad byte.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Writes the whole answer, so the caller must return straight after it. Being void, it can stand
// in a handler's return statement.
void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  Answer(res, json{{"error", why}});
}

// The HTTP status for a station log's refusal.
int StatusCode(const stationlog::Status& status) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. kFailed, and a value outside the enum, end at the 500 below.
  switch (status.kind) {
    case stationlog::Status::kOk: return 200;
    case stationlog::Status::kNotFound: return 404;
    case stationlog::Status::kInvalid: return 400;
    case stationlog::Status::kFull: return 507;
    case stationlog::Status::kReadOnly:
    case stationlog::Status::kBusy:
    case stationlog::Status::kNewer: return 503;
    case stationlog::Status::kFailed: break;
  }
  return 500;
}

// Only for a status that is not ok: kOk would send an error object under a 200.
void RefuseStatus(httplib::Response& res, const stationlog::Status& status) {
  Refuse(res, StatusCode(status), status.message);
}

// The object carries no index. A channel's place in the "channels" array, counted from 0, is the
// number that remove and tune take.
json ChannelObject(const kvtscan::Channel& channel) {
  return json{{"frequency", channel.frequencyHz}, {"mode", channel.mode},
              {"bandwidth", channel.bandwidthHz}, {"name", channel.name},
              {"group", channel.group},           {"lockout", channel.lockout},
              {"priority", channel.priority}};
}

json HitObject(const stationlog::Hit& hit) {
  return json{{"start", hit.startMs},   {"end", hit.endMs}, {"frequency", hit.frequencyHz},
              {"channel", hit.channel}, {"mode", hit.mode}, {"peak", hit.peakDbm},
              {"mean", hit.meanDbm},    {"list", hit.list}};
}

// The names are string literals, so the pointer stays valid without an owner. The return after the
// switch serves a value outside the enum.
const char* PhaseName(ScanState::Phase phase) {
  switch (phase) {
    case ScanState::kIdle: return "idle";
    case ScanState::kScanning: return "scanning";
    case ScanState::kPaused: return "paused";
    case ScanState::kListening: return "listening";
  }
  return "idle";
}

// Start, pause, skip and stop answer with this same object as GET /api/scan, so the page has the
// state after its request without asking again.
json ScanObject(const ScanState& state) {
  return json{{"phase", PhaseName(state.phase)}, {"list", state.list},
              {"channel", state.channel},        {"frequency", state.frequencyHz},
              {"holder", state.holder},          {"message", state.message}};
}

// The request's body as a JSON object, or null having refused it.
bool Body(const httplib::Request& req, httplib::Response& res, json* body) {
  *body = json::parse(req.body, nullptr, false);
  // Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
  // object, so it gets the same 400 as a valid array or number.
  if (body->is_object()) return true;
  Refuse(res, 400, "a JSON object expected");
  return false;
}

// body[key] as text: absent is `fallback`; anything but a string is refused.
bool Text(const json& body, const char* key, const std::string& fallback, httplib::Response& res,
          std::string* text) {
  // An absent key passes here even where a value is needed; such a caller checks for the empty
  // text itself, as scan/start does for its list.
  if (!body.contains(key)) {
    *text = fallback;
    return true;
  }
  if (body[key].is_string()) {
    *text = body[key].get<std::string>();
    // The limit counts bytes, not characters, so accented text reaches it sooner. On refusal *text
    // already holds the long value, and the caller must not use it.
    if (text->size() <= kvtscan::kMaxTextBytes) return true;
    Refuse(
        res, 400,
        std::string(key) + " takes at most " + std::to_string(kvtscan::kMaxTextBytes) + " bytes");
    return false;
  }
  Refuse(res, 400, std::string(key) + " must be text");
  return false;
}

// body[key] as a whole number from `low` to `high`: absent is `fallback`.
template <typename T>
bool Number(const json& body, const char* key, T fallback, int64_t low, int64_t high,
            httplib::Response& res, T* value) {
  if (!body.contains(key)) {
    *value = fallback;
    return true;
  }
  // True for signed and unsigned whole numbers, but not for 5.0, which JSON parsing stores as a
  // floating-point value and which is therefore refused.
  if (body[key].is_number_integer()) {
    const int64_t number = body[key].get<int64_t>();
    // A value above INT64_MAX turns negative in the conversion and could land inside a range that
    // allows negatives: 18446744073709551615 becomes -1, which fits -160 to 0. The unsigned
    // comparison catches it. The bounds must also fit T, as the cast that follows does not check.
    if (number >= low && number <= high &&
        !(body[key].is_number_unsigned() && body[key].get<uint64_t>() > uint64_t(INT64_MAX))) {
      *value = static_cast<T>(number);
      return true;
    }
  }
  Refuse(res, 400,
         std::string(key) + " must be a whole number from " + std::to_string(low) + " to " +
             std::to_string(high));
  return false;
}

// Absent counts as false, so a pause request without "paused" asks the scan to go on. 0, 1 and
// "true" are refused, since only a JSON boolean is taken.
bool Flag(const json& body, const char* key, httplib::Response& res, bool* value) {
  if (!body.contains(key)) {
    *value = false;
    return true;
  }
  if (body[key].is_boolean()) {
    *value = body[key].get<bool>();
    return true;
  }
  Refuse(res, 400, std::string(key) + " must be true or false");
  return false;
}

// The name a list takes from a file's: without folders (either kind of slash) or its extension.
std::string ListNameOfFile(const std::string& file) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  // With one, "lists\air.band.csv" leaves "air.band.csv" here and "air.band" at the end, as only
  // the last extension goes.
  std::string name = file.substr(file.find_last_of("/\\") + 1);
  const size_t dot = name.rfind('.');
  // A dot in first place is part of the name: ".csv" stays ".csv" instead of becoming empty.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// A file name for a download that no browser or system reads as anything but one name.
std::string SafeFileName(const std::string& name) {
  std::string safe;
  // Works byte by byte, so a character of several bytes becomes as many underscores: "Zürich 2"
  // gives "Z__rich_2". Quotes and line breaks are replaced too, which keeps the name inside its
  // quoted place in the Content-Disposition header.
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  // Cut after the replacement, when each character is one byte, so the cut at 64 cannot split one.
  return safe.empty() ? "list" : safe.substr(0, 64);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The feed and the scanner are borrowed, not owned, and must outlive this object. The path is
// settled once here; if the default is empty as well, Log() reports it at each request instead of
// the constructor failing.
MemoriesApi::MemoriesApi(kvtclient::ReceiverFeed& feed, const std::string& logPath,
                         ScanControl* scan)
    : feed_(feed),
      logPath_(logPath.empty() ? stationlog::DefaultStationLogPath() : logPath),
      scan_(scan) {}

MemoriesApi::~MemoriesApi() = default;

stationlog::StationLog* MemoriesApi::Log(std::string* why) {
  // Held through the opening, so two first requests at once cannot both open the log. It does not
  // cover what handlers later do with the returned pointer. That pointer stays valid as long as
  // this object, because log_ is not replaced once set.
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_) return log_.get();
  if (logPath_.empty()) {
    *why = "the station log has no folder (no user data folder found): give --station-log PATH";
    return nullptr;
  }
  stationlog::Status status;
  // A failed opening leaves log_ null, which is what makes the next request try again. notice_ is
  // written under the same lock.
  log_ = stationlog::StationLog::Open(logPath_, stationlog::OpenOptions(), &notice_, &status);
  if (!log_) *why = "the station log cannot be opened: " + status.message;
  return log_.get();
}

// The handlers keep `this`, so this object must outlive the server's use of them. The helper
// lambdas below are locals and are captured by value; a reference to one would dangle once
// Register returns.
void MemoriesApi::Register(httplib::Server& s, ChangeCheck mayChange, WatchCheck watchesOnly) {
  // Every handler that needs the log starts with this; a log that cannot be opened is a 503 whose
  // message the page shows in place of the lists.
  auto open = [this](httplib::Response& res) {
    std::string why;
    stationlog::StationLog* log = Log(&why);
    if (!log) Refuse(res, 503, why);
    return log;
  };
  // A change the page asks for: allowed, a JSON object, and the log open.
  auto change = [open, mayChange](const httplib::Request& req, httplib::Response& res,
                                  json* body) -> stationlog::StationLog* {
    // The order matters: a request that is not allowed is refused before its body is parsed or the
    // log opened. Each step that fails has already answered, so null tells the handler only to
    // return, and its `!log ||` keeps later checks from writing a second answer.
    if (!mayChange(req, res) || !Body(req, res, body)) return nullptr;
    return open(res);
  };

  s.Get("/api/lists",
        [this, open, watchesOnly](const httplib::Request& req, httplib::Response& res) {
          stationlog::StationLog* log = open(res);
          if (!log) return;
          std::vector<std::string> names;
          const stationlog::Status status = log->ListNames(&names);
          if (!status.ok()) return RefuseStatus(res, status);
          std::string notice;
          {
            // Copied under the lock that guards its writing in Log(), and released before the
            // answer is built.
            std::lock_guard<std::mutex> lock(mutex_);
            notice = notice_;
          }
          Answer(res, json{{"lists", names},
                           {"log", log->path()},
                           {"notice", notice},
                           {"readOnly", watchesOnly(req)},
                           {"scanner", scan_ != nullptr},
                           {"maxImportBytes", kMaxImportBytes}});
        });

  s.Get("/api/lists/channels", [open](const httplib::Request& req, httplib::Response& res) {
    stationlog::StationLog* log = open(res);
    if (!log) return;
    kvtscan::MemoryList list;
    const stationlog::Status status = log->LoadList(req.get_param_value("name"), &list);
    if (!status.ok()) return RefuseStatus(res, status);
    // Made an array explicitly, so that a list without channels is sent as [] and not as null.
    json channels = json::array();
    for (const kvtscan::Channel& channel : list.channels)
      channels.push_back(ChannelObject(channel));
    Answer(res, json{{"name", list.name}, {"channels", channels}});
  });

  s.Post("/api/lists/create", [this, change](const httplib::Request& req, httplib::Response& res) {
    json body;
    stationlog::StationLog* log = change(req, res, &body);
    std::string name;
    if (!log || !Text(body, "name", "", res, &name)) return;
    // Held from the look-up to the save. Otherwise two requests for the same new name could both
    // find it free, and the later save would replace the earlier list.
    std::lock_guard<std::mutex> lock(editMutex_);
    kvtscan::MemoryList list;
    if (log->LoadList(name, &list).ok())
      return Refuse(res, 409, "a list named " + name + " exists");
    list = kvtscan::MemoryList{name, {}};
    const stationlog::Status status = log->SaveList(list);
    if (!status.ok()) return RefuseStatus(res, status);
    Answer(res, json{{"name", name}});
  });

  s.Post("/api/lists/delete", [change](const httplib::Request& req, httplib::Response& res) {
    json body;
    stationlog::StationLog* log = change(req, res, &body);
    std::string name;
    if (!log || !Text(body, "name", "", res, &name)) return;
    // Nothing is looked up beforehand: the log's own status decides, and kNotFound reaches the
    // page as 404.
    const stationlog::Status status = log->DeleteList(name);
    if (!status.ok()) return RefuseStatus(res, status);
    Answer(res, json{{"name", name}});
  });

  // The receiver's frequency, mode and bandwidth as they are now, as a new channel at the end of
  // a list (made when there is none of that name).
  s.Post("/api/lists/add-current", [this, change](const httplib::Request& req,
                                                  httplib::Response& res) {
    json body;
    stationlog::StationLog* log = change(req, res, &body);
    std::string listName;
    kvtscan::Channel channel;
    if (!log || !Text(body, "list", "", res, &listName) ||
        !Text(body, "name", "", res, &channel.name) ||
        !Text(body, "group", "", res, &channel.group))
      return;
    // One copy of the state supplies the frequency, mode and bandwidth, rather than three separate
    // readings between which the receiver could be retuned.
    const kvtclient::ReceiverState state = feed_.State();
    if (!state.connected || !state.frequency) {
      return Refuse(res, 503, "the receiver's frequency is not known (KVTBridge not reachable)");
    }
    channel.frequencyHz = static_cast<uint64_t>(*state.frequency);
    channel.mode = state.mode.value_or("");
    // 0 stands for no bandwidth, and tune then leaves that setting alone, as it does with an empty
    // mode. The test for a positive value also keeps a negative one from becoming a huge unsigned
    // number.
    channel.bandwidthHz =
        state.bandwidth && *state.bandwidth > 0 ? static_cast<uint32_t>(*state.bandwidth) : 0;
    std::lock_guard<std::mutex> lock(editMutex_);
    kvtscan::MemoryList list;
    stationlog::Status status = log->LoadList(listName, &list);
    // Only kNotFound starts a new list. After any other failure the handler returns, since saving
    // then would put a list of one channel in place of one that merely could not be read.
    if (status.kind == stationlog::Status::kNotFound) {
      list = kvtscan::MemoryList{listName, {}};
    } else if (!status.ok()) {
      return RefuseStatus(res, status);
    }
    list.channels.push_back(channel);
    status = log->SaveList(list);
    if (!status.ok()) return RefuseStatus(res, status);
    Answer(res, json{{"list", listName},
                     {"index", list.channels.size() - 1},
                     {"channel", ChannelObject(channel)}});
  });

  s.Post("/api/lists/remove", [this, change](const httplib::Request& req, httplib::Response& res) {
    json body;
    stationlog::StationLog* log = change(req, res, &body);
    std::string listName;
    size_t index = 0;
    if (!log || !Text(body, "list", "", res, &listName) ||
        !Number<size_t>(body, "index", 0, 0, kvtscan::kMaxChannels, res, &index))
      return;
    std::lock_guard<std::mutex> lock(editMutex_);
    kvtscan::MemoryList list;
    stationlog::Status status = log->LoadList(listName, &list);
    if (!status.ok()) return RefuseStatus(res, status);
    // Number() only bounds the index by kMaxChannels; this checks it against the list as it is
    // now. With 3 channels, 0 to 2 are good and 3 is answered with 404. Erasing without this check
    // would be undefined behaviour.
    if (index >= list.channels.size()) {
      return Refuse(res, 404, "no channel " + std::to_string(index) + " in list " + listName);
    }
    // Later channels move down by one: after channel 1 is removed, the former channel 2 is channel
    // 1. An index the page got before the removal may therefore name another channel.
    list.channels.erase(list.channels.begin() + static_cast<std::ptrdiff_t>(index));
    status = log->SaveList(list);
    if (!status.ok()) return RefuseStatus(res, status);
    Answer(res, json{{"list", listName}, {"channels", list.channels.size()}});
  });

  s.Post("/api/lists/lockout", [change](const httplib::Request& req, httplib::Response& res) {
    json body;
    stationlog::StationLog* log = change(req, res, &body);
    std::string listName;
    size_t index = 0;
    bool lockout = false;
    if (!log || !Text(body, "list", "", res, &listName) ||
        !Number<size_t>(body, "index", 0, 0, kvtscan::kMaxChannels, res, &index) ||
        !Flag(body, "lockout", res, &lockout))
      return;
    const stationlog::Status status = log->SetLockout(listName, index, lockout);
    if (!status.ok()) return RefuseStatus(res, status);
    Answer(res, json{{"list", listName}, {"index", index}, {"lockout", lockout}});
  });

  // Tunes the receiver to a channel: its frequency, then its mode and bandwidth where it has them.
  s.Post("/api/lists/tune", [this, change](const httplib::Request& req, httplib::Response& res) {
    json body;
    stationlog::StationLog* log = change(req, res, &body);
    std::string listName;
    size_t index = 0;
    if (!log || !Text(body, "list", "", res, &listName) ||
        !Number<size_t>(body, "index", 0, 0, kvtscan::kMaxChannels, res, &index))
      return;
    kvtscan::MemoryList list;
    const stationlog::Status status = log->LoadList(listName, &list);
    if (!status.ok()) return RefuseStatus(res, status);
    if (index >= list.channels.size()) {
      return Refuse(res, 404, "no channel " + std::to_string(index) + " in list " + listName);
    }
    // Refers into the local list, which must stay unchanged while it is used. No edit lock is
    // taken, as nothing is written back.
    const kvtscan::Channel& channel = list.channels[index];
    std::vector<std::pair<std::string, std::string>> sets = {
        {"frequency", std::to_string(channel.frequencyHz)}};
    if (!channel.mode.empty()) sets.push_back({"mode", channel.mode});
    if (channel.bandwidthHz > 0) sets.push_back({"bandwidth", std::to_string(channel.bandwidthHz)});
    json results = json::array();
    SetOutcome outcome = SetOutcome::Applied;
    std::string message;
    // Stops at the first set that is neither applied nor adjusted, and the answer includes that
    // one but not those after it. If a channel has all three settings and its mode is ignored,
    // "sets" holds frequency and mode, and bandwidth is not tried.
    for (const auto& set : sets) {
      outcome = SetByName(feed_, set.first, set.second, &message);
      results.push_back(
          json{{"name", set.first}, {"result", SetOutcomeName(outcome)}, {"message", message}});
      if (outcome != SetOutcome::Applied && outcome != SetOutcome::Adjusted) break;
    }
    // Judged by the last set tried. NotTaken and Ignored still give 200, so the page has to read
    // "result" to learn whether the tuning worked.
    res.status = outcome == SetOutcome::Invalid        ? 400
                 : outcome == SetOutcome::Disconnected ? 503
                                                       : 200;
    Answer(res, json{{"result", SetOutcomeName(outcome)}, {"message", message}, {"sets", results}});
  });

  // A file of another program's, its text in the body, read whole or refused with the line or
  // element at fault; nothing of a refused file is kept, and no list is replaced.
  s.Post("/api/lists/import", [this, change](const httplib::Request& req, httplib::Response& res) {
    json body;
    stationlog::StationLog* log = change(req, res, &body);
    std::string file, name;
    if (!log || !Text(body, "file", "", res, &file) || !Text(body, "name", "", res, &name)) return;
    // Checked apart from Text(), whose kMaxTextBytes limit is meant for names; a file's text has
    // its own limit below.
    if (!body.contains("text") || !body["text"].is_string()) {
      return Refuse(res, 400, "expected {\"file\": ..., \"text\": ...}");
    }
    // A reference into body, to avoid a second copy of the file's text; it is valid only while
    // body is left unchanged.
    const std::string& text = body["text"].get_ref<const std::string&>();
    if (text.size() > kMaxImportBytes) {
      return Refuse(
          res, 413,
          "a file to import takes at most " + std::to_string(kMaxImportBytes / 1024) + " KiB");
    }
    if (name.empty()) name = ListNameOfFile(file);
    kvtscan::MemoryList list{name, {}};
    kvtscan::ListFormat format;
    std::string error;
    // Read before the edit lock is taken, so parsing a large file does not hold up other edits.
    // The file's name is passed along for the error text, with "the file" in its place when the
    // page gave none. 422 marks a well-formed request whose file cannot be read.
    if (!kvtscan::ReadList(text, file.empty() ? "the file" : file, &list.channels, &format,
                           &error)) {
      return Refuse(res, 422, error);
    }
    // Covers both the check for an existing list and the save, so no other create or import can
    // take the name in between.
    std::lock_guard<std::mutex> lock(editMutex_);
    kvtscan::MemoryList existing;
    if (log->LoadList(name, &existing).ok()) {
      return Refuse(res, 409, "a list named " + name + " exists: delete it or choose another name");
    }
    const stationlog::Status status = log->SaveList(list);
    if (!status.ok()) return RefuseStatus(res, status);
    Answer(res, json{{"name", name},
                     {"format", kvtscan::FormatName(format)},
                     {"channels", list.channels.size()}});
  });

  s.Get("/api/lists/export", [open](const httplib::Request& req, httplib::Response& res) {
    const std::string format = req.get_param_value("format");
    kvtscan::ListFormat written;
    // Has no value yet: each accepted format sets both variables, and any other returns. A format
    // added below must set both too.
    const char* extension;
    if (format == "chirp") {
      written = kvtscan::ListFormat::kChirpCsv;
      extension = ".csv";
    } else if (format == "gqrx") {
      written = kvtscan::ListFormat::kGqrxBookmarks;
      extension = ".csv";
    } else {
      return Refuse(res, 400, "format is chirp or gqrx");
    }
    stationlog::StationLog* log = open(res);
    if (!log) return;
    kvtscan::MemoryList list;
    const stationlog::Status status = log->LoadList(req.get_param_value("name"), &list);
    if (!status.ok()) return RefuseStatus(res, status);
    // The format is part of the name because both kinds end in .csv: the list "Air band" is
    // offered as "Air_band-gqrx.csv" or "Air_band-chirp.csv".
    res.set_header("Content-Disposition", "attachment; filename=\"" + SafeFileName(list.name) +
                                              "-" + format + extension + "\"");
    res.set_content(kvtscan::WriteList(list.channels, written), "text/csv; charset=utf-8");
  });

  // Hits that started from `since` (ms since 1970; default a day ago), oldest first, at most
  // kMaxHitsShown; `more` says there are later ones to ask for.
  s.Get("/api/hits", [open](const httplib::Request& req, httplib::Response& res) {
    int64_t since = NowMs() - kDefaultHitsBackMs;
    if (req.has_param("since")) {
      // Reading the parameter as JSON makes the check strict: an empty value, "12abc" and "1.5"
      // are all refused rather than read in part. A number above INT64_MAX turns negative when
      // converted and is refused by the same test.
      const json value = json::parse(req.get_param_value("since"), nullptr, false);
      if (!value.is_number_integer() || value.get<int64_t>() < 0) {
        return Refuse(res, 400, "since is a whole number of ms since 1970");
      }
      since = value.get<int64_t>();
    }
    stationlog::StationLog* log = open(res);
    if (!log) return;
    std::vector<stationlog::Hit> hits;
    // Asks for one hit more than is shown, only to learn whether there are more. With 600 hits 501
    // come back, the last is dropped and `more` is true; with exactly 500 nothing is dropped and
    // `more` is false.
    const stationlog::Status status = log->Hits(since, INT64_MAX, kMaxHitsShown + 1, &hits);
    if (!status.ok()) return RefuseStatus(res, status);
    const bool more = hits.size() > kMaxHitsShown;
    if (more) hits.pop_back();
    json rows = json::array();
    for (const stationlog::Hit& hit : hits) rows.push_back(HitObject(hit));
    Answer(res, json{{"hits", rows}, {"more", more}});
  });

  // Only reads, so it needs no permission and works for a client that just watches. It does not
  // open the log either, and answers even when the log cannot be opened.
  s.Get("/api/scan", [this](const httplib::Request&, httplib::Response& res) {
    if (!scan_) return Refuse(res, 503, kNoScanner);
    Answer(res, ScanObject(scan_->State()));
  });

  // The scan's controls: allowed first, then a scanner to take them.
  auto control = [this, mayChange](const httplib::Request& req, httplib::Response& res,
                                   json* body) {
    // The body must be a JSON object even for skip and stop, which read nothing from it; {} is
    // enough.
    if (!mayChange(req, res) || !Body(req, res, body)) return false;
    if (scan_) return true;
    Refuse(res, 503, kNoScanner);
    return false;
  };
  // Uses scan_ without a null check, so it may be called only after control() has returned true. A
  // refusal by the scanner is a 409 with the scanner's own reason.
  auto done = [this](httplib::Response& res, bool taken, const std::string& why) {
    if (!taken) return Refuse(res, 409, why);
    Answer(res, ScanObject(scan_->State()));
  };

  s.Post("/api/scan/start", [this, control, done](const httplib::Request& req,
                                                  httplib::Response& res) {
    json body;
    // Its defaults double as the fallbacks below, so a request names only what differs: {"list":
    // "air", "threshold": -90} scans at -90 with hysteresis 3, hang time 2000 ms and no dwell
    // limit.
    ScanRequest request;
    if (!control(req, res, &body) || !Text(body, "list", "", res, &request.list) ||
        !Text(body, "group", "", res, &request.group) ||
        !Number<int32_t>(body, "threshold", request.thresholdDbm, -160, 0, res,
                         &request.thresholdDbm) ||
        !Number<uint32_t>(body, "hysteresis", request.hysteresisDb, 0, 40, res,
                          &request.hysteresisDb) ||
        !Number<uint32_t>(body, "hangMs", request.hangMs, 0, 3600000, res, &request.hangMs) ||
        !Number<uint32_t>(body, "dwellMs", request.dwellMs, 0, 3600000, res, &request.dwellMs) ||
        !Flag(body, "lockoutHits", res, &request.lockoutHits))
      return;
    // Text() lets an absent list through as empty; refusing it here gives a 400 for a bad request,
    // where a refusal by Start() would be a 409.
    if (request.list.empty()) return Refuse(res, 400, "which list? (list)");
    std::string why;
    // `why` is filled by one argument and passed by another, in an order C++ does not fix. This
    // works because done() takes it by reference and reads it only after both are evaluated; taken
    // by value, it could be copied while still empty.
    done(res, scan_->Start(request, &why), why);
  });

  s.Post("/api/scan/pause",
         [this, control, done](const httplib::Request& req, httplib::Response& res) {
           json body;
           bool paused = false;
           if (!control(req, res, &body) || !Flag(body, "paused", res, &paused)) return;
           std::string why;
           done(res, scan_->Pause(paused, &why), why);
         });

  s.Post("/api/scan/skip",
         [this, control, done](const httplib::Request& req, httplib::Response& res) {
           json body;
           if (!control(req, res, &body)) return;
           std::string why;
           done(res, scan_->Skip(&why), why);
         });

  s.Post("/api/scan/stop", [this, control](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!control(req, res, &body)) return;
    // Stop() cannot be refused, so there is no 409 here, and stopping when no scan runs is
    // answered with the current state like any other stop.
    scan_->Stop();
    Answer(res, ScanObject(scan_->State()));
  });
}

}  // namespace kvtweb
