#include "kvtbridge/settings.h"

#include <map>
#include <mutex>
#include <sstream>

#include "kvtbridge/command_session.h"
#include "kvtbridge/protocol.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/locks.h"
#include "platform/no_destructor.h"

namespace kvtbridge {
namespace {

constexpr char kFileName[] = "KVTBridge.ini";
constexpr size_t kLongestFile = 64 * 1024;

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A decimal number from `minimum` to `maximum`, digits only.
bool ParseBounded(const std::string& text, uint32_t minimum, uint32_t maximum, uint32_t* value) {
  // Nine digits at most keep the number below 1,000,000,000, so std::stoul cannot overflow or
  // throw even where unsigned long has 32 bits. Leading zeros pass: "0080" gives 80.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long number = std::stoul(text);
  if (number < minimum || number > maximum) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// A file not taken whole: what the operator meant is not known, so nobody is admitted.
Settings Refused(const std::string& problem) {
  Settings settings;
  settings.fromFile = true;
  settings.problem = problem;
  return settings;
}

constexpr uint32_t kEveryAddress = 0;
constexpr uint32_t kDefaultSendTimeoutSeconds = kDefaultSendTimeoutMs / 1000;

// Chooses the parser in ApplyLine; only Number uses a row's minimum and maximum.
enum class Kind { Address, Networks, Number };

struct Key {
  const char* name;
  Kind kind;
  uint32_t byDefault;         // what holds without the key (an address or a number)
  uint32_t minimum, maximum;  // of a number
};

// The keys KVTBridge.ini takes, with their defaults and ranges: their one home. Settings' initial
// values name the same constants. tests/layout/check_one_home.py reads this table (one row a line)
// and checks docs/settings.md and packaging/KVTBridge.ini.example against it.
// clang-format off
constexpr Key kKeys[] = {
    // name          kind            default                     minimum  maximum
    {"listen",       Kind::Address,  kEveryAddress,              0,       0},
    {"port",         Kind::Number,   kPort,                      1,       65535},
    {"allow",        Kind::Networks, 0,                          0,       0},  // absent: everyone
    {"watch",        Kind::Networks, 0,                          0,       0},  // absent: nobody
    {"max_sessions", Kind::Number,   kDefaultMaxSessions,        1,       1000},
    {"send_timeout", Kind::Number,   kDefaultSendTimeoutSeconds, 1,       3600},
    {"idle_timeout", Kind::Number,   0,                          0,       86400},  // 0: off
    {"backlog",      Kind::Number,   kDefaultBacklog,            1,       200},
};
// clang-format on

// Where a number goes.
void SetNumber(const std::string& key, uint32_t number, Settings* settings) {
  // The casts lose nothing, because ApplyLine has already held the number to its row's range, such
  // as 65535 for the port. A new Number row in kKeys needs a line here too, or its value is
  // checked and then dropped.
  if (key == "port") settings->port = static_cast<uint16_t>(number);
  if (key == "max_sessions") settings->maxSessions = static_cast<int>(number);
  if (key == "send_timeout") settings->sendTimeoutSeconds = number;
  if (key == "idle_timeout") settings->idleTimeoutSeconds = number;
  if (key == "backlog") settings->backlog = static_cast<int>(number);
}

// One "key = value" line; the reason in `why` when it is not understood.
bool ApplyLine(const std::string& key, const std::string& value, Settings* settings,
               std::string* why) {
  for (const Key& row : kKeys) {
    if (key != row.name) continue;
    switch (row.kind) {
      case Kind::Address:
        if (ParseIPv4(value, &settings->listenAddress)) return true;
        *why = "\"" + value + "\" is not an IPv4 address";
        return false;
      case Kind::Networks:
        if (allowlist::ParseNetworks(value, key == "allow" ? &settings->allow : &settings->watch,
                                     why))
          return true;
        if (value.empty()) *why += ": name the clients (e.g. 192.168.1.0/24), or delete the line";
        return false;
      case Kind::Number:
        uint32_t number;
        if (!ParseBounded(value, row.minimum, row.maximum, &number)) {
          *why = key + " takes a whole number from " + std::to_string(row.minimum) + " to " +
                 std::to_string(row.maximum) + ", not \"" + value + "\"";
          return false;
        }
        SetNumber(key, number, settings);
        return true;
    }
  }
  *why = "unknown key \"" + key + "\"";
  return false;
}

platform::NoDestructor<platform::Mutex> g_currentMutex;
Settings g_current;            // guarded by g_currentMutex
std::string g_fileForTesting;  // guarded by g_currentMutex

}  // namespace

Access Settings::AccessFor(uint32_t client) const {
  if (!problem.empty()) return Access::Refused;
  const int steer = allow.empty() ? 0 : allowlist::BestMatch(allow, client);
  const int read = allowlist::BestMatch(watch, client);
  if (read >= 0 && read >= steer) return Access::WatchOnly;
  return steer >= 0 ? Access::Steer : Access::Refused;
}

std::string Settings::Summary() const {
  if (!problem.empty()) return "not listening";
  std::string text =
      "listen " + IPv4Text(listenAddress) + ":" + std::to_string(port) + "; allow " +
      (allow.empty() ? std::string("everyone") : allowlist::NetworksText(allow)) + "; watch " +
      (watch.empty() ? std::string("none") : allowlist::NetworksText(watch)) + "; backlog " +
      std::to_string(backlog) + "; idle_timeout " +
      (idleTimeoutSeconds == 0 ? std::string("off") : std::to_string(idleTimeoutSeconds) + " s");
  if (maxSessions != 0) text += "; max_sessions " + std::to_string(maxSessions);
  if (sendTimeoutSeconds != 0)
    text += "; send_timeout " + std::to_string(sendTimeoutSeconds) + " s";
  return text;
}

Settings ParseSettings(const std::string& text) {
  Settings settings;
  settings.fromFile = true;
  // An editor's UTF-8 mark is not part of the first line.
  std::istringstream lines(text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
  std::string line;
  int number = 0;
  std::map<std::string, int> given;  // a key that takes one value: the line that gave it
  while (std::getline(lines, line)) {
    ++number;
    const std::string content = Trimmed(line);
    if (content.empty() || content[0] == '#' || content[0] == ';') continue;
    if (Lower(content) == "[kvtbridge]") continue;
    std::string why;
    const size_t equals = content.find('=');
    const std::string key = Lower(Trimmed(content.substr(0, equals)));
    if (equals == std::string::npos) {
      why = "\"" + content + "\" is not key = value";
    } else if (key != "allow" && key != "watch" && !given.emplace(key, number).second) {
      // allow and watch lines add up; any other key given twice leaves its meaning unknown.
      why = key + " is given again (first on line " + std::to_string(given[key]) + ")";
    } else {
      ApplyLine(key, Trimmed(content.substr(equals + 1)), &settings, &why);
    }
    if (!why.empty()) return Refused("line " + std::to_string(number) + ": " + why);
  }
  return settings;
}

Settings ReadSettingsFile(const std::string& path) {
  if (path.empty()) return Settings();
  std::string text, why;
  // Never blocking: this runs on the server's thread, which a FIFO under the name must not hold.
  switch (platform::ReadSettingsText(path, kLongestFile, &text, &why)) {
    case platform::SettingsRead::Read: return ParseSettings(text);
    case platform::SettingsRead::Missing: return Settings();
    case platform::SettingsRead::NotAFile: return Refused("is not a plain file (" + why + ")");
    case platform::SettingsRead::Unreadable: return Refused("cannot be read (" + why + ")");
    case platform::SettingsRead::TooLong: return Refused("is longer than 64 KB");
  }
  return Refused("cannot be read");
}

std::string SettingsFilePath() {
  {
    // The inner block releases the lock before the library's folder is looked up.
    std::lock_guard<platform::Mutex> lock(*g_currentMutex);
    if (!g_fileForTesting.empty()) return g_fileForTesting;
  }
  const std::string folder = platform::ThisLibraryDirectory();
  // Nothing is put between the two parts, so the folder must end with its separator. An unknown
  // folder gives an empty path, which ReadSettingsFile answers with the defaults.
  return folder.empty() ? std::string() : folder + kFileName;
}

void SetSettingsFileForTesting(const std::string& path) {
  std::lock_guard<platform::Mutex> lock(*g_currentMutex);
  g_fileForTesting = path;
}

// Returns a copy made under the lock, so the caller can use its strings and lists while another
// thread stores new settings.
Settings CurrentSettings() {
  std::lock_guard<platform::Mutex> lock(*g_currentMutex);
  return g_current;
}

void SetCurrentSettings(const Settings& settings) {
  std::lock_guard<platform::Mutex> lock(*g_currentMutex);
  g_current = settings;
}

}  // namespace kvtbridge
