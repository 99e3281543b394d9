#include "tools/kvt-rigctld/rig_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/kvt-common/parse.h"
#include "tools/kvt-rigctld/mode_map.h"

namespace kvtrigctld {
namespace {

using Args = std::vector<std::string>;

// What a command produced: values (each with the label the extended form shows before it; an empty
// label shows the value alone, as rigctld does for levels and functions) or a Hamlib error.
struct Result {
  int error = kRigOk;
  std::vector<std::pair<std::string, std::string>> values;
};

Result Error(int code) {
  Result result;
  result.error = code;
  return result;
}
Result Values(std::vector<std::pair<std::string, std::string>> values) {
  Result result;
  result.values = std::move(values);
  return result;
}
// Sends a SET and waits until `get` reports `wanted`, or what the receiver made of the request.
Result SetAndConfirm(Receiver& receiver, const std::string& get, const std::string& set,
                     const std::string& wanted) {
  switch (receiver.Set(set, get, wanted)) {
    case SetOutcome::Done: return Result();
    // Taken, then replaced by another client's newer set before the receiver carried it out: as on
    // a rig two programs steer, the last one wins and each gets RIG_OK (an error would make the
    // client ask again, undoing the newer set, or give up on the rig); a read shows the newer.
    case SetOutcome::Superseded: return Result();
    case SetOutcome::NotTaken: return Error(kRigPowerOff);
    case SetOutcome::Ignored: return Error(kRigRejected);
    case SetOutcome::Failed: break;
  }
  return Error(kRigTimeout);
}

bool ParseInteger(const std::string& text, long long* value) {
  int64_t number;
  if (!kvtcommon::ParseDecimal(text, INT64_MIN, INT64_MAX, kvtcommon::kCNumber, &number))
    return false;
  *value = number;
  return true;
}
bool ParseReal(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(*value);
}

// A KVTBridge number reply; false (an I/O fault) when the peer did not answer with a number.
bool GetNumber(Receiver& receiver, const char* command, long long* value, int* error) {
  std::string reply;
  if (!receiver.Get(command, &reply)) {
    *error = kRigTimeout;
    return false;
  }
  if (!ParseInteger(reply, value)) {
    *error = kRigTimeout;
    return false;
  }
  return true;
}

// A client in Hamlib's VFO mode names the VFO first; this receiver has one, so the name is dropped.
Args WithoutVfo(const Args& args) {
  static const char* const kVfoNames[] = {"VFOA", "VFO", "currVFO", "Main", "MainA", "None"};
  if (!args.empty()) {
    for (const char* name : kVfoNames) {
      if (args[0] == name) return Args(args.begin() + 1, args.end());
    }
  }
  return args;
}

Result GetFreq(const Args&, Receiver& receiver) {
  long long hz;
  int error;
  if (!GetNumber(receiver, "GET FREQ", &hz, &error)) return Error(error);
  // KVTBridge prints its 32-bit frequency word signed; above 2^31 Hz it reads negative.
  if (hz < 0) hz += 4294967296LL;
  return Values({{"Frequency", std::to_string(hz)}});
}

Result SetFreq(const Args& given, Receiver& receiver) {
  const Args args = WithoutVfo(given);
  double hz;
  if (args.size() != 1 || !ParseReal(args[0], &hz)) return Error(kRigInvalid);
  hz = std::floor(hz + 0.5);
  if (hz < kMinFrequencyHz || hz > kMaxFrequencyHz) return Error(kRigInvalid);
  // KVTBridge reads the number as a signed 32-bit value and then takes its bits as unsigned, so a
  // frequency of 2^31 Hz or more is sent as its negative counterpart.
  const std::string word = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(hz)));
  return SetAndConfirm(receiver, "GET FREQ", "SET FREQ " + word, word);
}

Result GetMode(const Args&, Receiver& receiver) {
  std::string mode;
  if (!receiver.Get("GET MODE", &mode)) return Error(kRigTimeout);
  long long bandwidth;
  int error;
  if (!GetNumber(receiver, "GET BANDWIDTH", &bandwidth, &error)) return Error(error);
  if (bandwidth < 0) bandwidth = 0;  // not reported yet
  return Values({{"Mode", HamlibModeFor(mode)}, {"Passband", std::to_string(bandwidth)}});
}

Result SetMode(const Args& given, Receiver& receiver) {
  const Args args = WithoutVfo(given);
  if (args.size() == 1 && args[0] == "?") return Values({{"", HamlibModeList()}});
  if (args.empty() || args.size() > 2) return Error(kRigInvalid);
  const std::string mode = KvtModeFor(args[0]);
  long long passband = 0;  // Hamlib: 0 the mode's normal passband, -1 no change
  if (mode.empty() || (args.size() == 2 && !ParseInteger(args[1], &passband))) {
    return Error(kRigInvalid);
  }
  if (passband > 2147483647LL) return Error(kRigInvalid);
  Result result = SetAndConfirm(receiver, "GET MODE", "SET MODE " + mode, mode);
  // The receiver picks its own passband for a mode, so only an explicit one is passed on.
  if (result.error == kRigOk && passband > 0) {
    const std::string width = std::to_string(passband);
    result = SetAndConfirm(receiver, "GET BANDWIDTH", "SET BANDWIDTH " + width, width);
  }
  return result;
}

Result GetVfo(const Args&, Receiver&) { return Values({{"VFO", "VFOA"}}); }

Result SetVfo(const Args& args, Receiver&) {
  if (args.size() == 1 && args[0] == "?") return Values({{"", "VFOA"}});
  if (args.size() == 1 && WithoutVfo(args).empty()) return Result();
  return Error(kRigInvalid);
}

Result GetPtt(const Args&, Receiver&) { return Values({{"PTT", "0"}}); }

Result GetSplitVfo(const Args&, Receiver&) { return Values({{"Split", "0"}, {"TX VFO", "VFOA"}}); }

Result SetSplitVfo(const Args& given, Receiver&) {
  const Args args = WithoutVfo(given);
  if (args.empty()) return Error(kRigInvalid);
  // Split off is what a receiver always is; programs switch it off when they open the rig.
  return args[0] == "0" ? Result() : Error(kRigNotAvailable);
}

Result GetLevel(const Args& given, Receiver& receiver) {
  const Args args = WithoutVfo(given);
  if (args.size() != 1) return Error(kRigInvalid);
  if (args[0] == "?") return Values({{"", "AF STRENGTH "}});
  int error;
  if (args[0] == "STRENGTH") {
    long long dbm, hz;
    if (!GetNumber(receiver, "GET SMETER", &dbm, &error)) return Error(error);
    if (!GetNumber(receiver, "GET FREQ", &hz, &error)) return Error(error);
    if (hz < 0) hz += 4294967296LL;
    // Hamlib's STRENGTH is dB over S9, and S9 is -73 dBm below 30 MHz and -93 dBm above.
    const long long s9 = hz > 30000000LL ? -93 : -73;
    return Values({{"", std::to_string(dbm - s9)}});
  }
  if (args[0] == "AF") {
    long long volume, maximum;
    if (!GetNumber(receiver, "GET VOLUME", &volume, &error)) return Error(error);
    if (!GetNumber(receiver, "GET VOLUME MAXIMUM", &maximum, &error)) return Error(error);
    if (maximum <= 0 || volume < 0) return Error(kRigNotAvailable);
    char text[32];
    std::snprintf(text, sizeof text, "%f",
                  static_cast<double>(volume) / static_cast<double>(maximum));
    return Values({{"", text}});
  }
  return Error(kRigNotAvailable);
}

Result SetLevel(const Args& given, Receiver& receiver) {
  const Args args = WithoutVfo(given);
  if (args.size() == 1 && args[0] == "?") return Values({{"", "AF "}});
  if (args.size() != 2) return Error(kRigInvalid);
  if (args[0] != "AF") return Error(kRigNotAvailable);
  double level;
  if (!ParseReal(args[1], &level) || level < 0.0 || level > 1.0) return Error(kRigInvalid);
  long long maximum;
  int error;
  if (!GetNumber(receiver, "GET VOLUME MAXIMUM", &maximum, &error)) return Error(error);
  if (maximum <= 0) return Error(kRigNotAvailable);
  const std::string volume = std::to_string(std::llround(level * static_cast<double>(maximum)));
  return SetAndConfirm(receiver, "GET VOLUME", "SET VOLUME " + volume, volume);
}

Result GetFunc(const Args& given, Receiver& receiver) {
  const Args args = WithoutVfo(given);
  if (args.size() != 1) return Error(kRigInvalid);
  if (args[0] == "?") return Values({{"", "MUTE "}});
  if (args[0] != "MUTE") return Error(kRigNotAvailable);
  long long mute;
  int error;
  if (!GetNumber(receiver, "GET MUTE", &mute, &error)) return Error(error);
  return Values({{"", mute > 0 ? "1" : "0"}});
}

Result SetFunc(const Args& given, Receiver& receiver) {
  const Args args = WithoutVfo(given);
  if (args.size() == 1 && args[0] == "?") return Values({{"", "MUTE "}});
  if (args.size() != 2) return Error(kRigInvalid);
  if (args[0] != "MUTE") return Error(kRigNotAvailable);
  long long on;
  if (!ParseInteger(args[1], &on)) return Error(kRigInvalid);
  const std::string wanted = on != 0 ? "1" : "0";
  return SetAndConfirm(receiver, "GET MUTE", "SET MUTE " + wanted, wanted);
}

Result GetPowerstat(const Args&, Receiver& receiver) {
  long long power;
  int error;
  // Hamlib: 0 off, 1 on, 8 unknown (the server has not reported it yet, or KVTBridge cannot be
  // asked). Unknown rather than an error: Hamlib 4.6 takes a failed \get_powerstat for "off" and
  // then refuses every command with "Rig is not powered on" instead of sending it.
  if (!GetNumber(receiver, "GET POWER", &power, &error)) return Values({{"Power Status", "8"}});
  return Values({{"Power Status", power > 0 ? "1" : power == 0 ? "0" : "8"}});
}

Result NotAvailable(const Args&, Receiver&) { return Error(kRigNotAvailable); }

// Receiving is what a receiver always does, so PTT off is done; on is not available.
Result SetPtt(const Args& given, Receiver&) {
  const Args args = WithoutVfo(given);
  if (args.size() != 1) return Error(kRigInvalid);
  return args[0] == "0" ? Result() : Error(kRigNotAvailable);
}

const char kInfo[] = "kvt-rigctld 1.0, a receiver behind KVTBridge (receive only)";
Result GetInfo(const Args&, Receiver&) { return Values({{"Info", kInfo}}); }

// The receiver takes no CAT commands. A raw command is answered at once with what a CAT rig
// answers to a command it does not know, "?;": Hamlib 4.6 reads a raw reply up to its ';' and
// waits out its time-out twice for a reply without one.
Result SendRaw(const Args& args, Receiver&) {
  if (args.empty()) return Error(kRigInvalid);
  return Values({{"Reply", "?;"}});
}

// Hamlib asks whether the mode is locked before every mode change, and takes an error as "locked".
Result GetLockMode(const Args&, Receiver&) { return Values({{"Locked", "0"}}); }
Result SetLockMode(const Args& args, Receiver&) {
  return args.size() == 1 && args[0] == "0" ? Result() : Error(kRigNotAvailable);
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// What Hamlib's NET rigctl rig reads at open, in the order and form of rigctld's protocol 1.
Result DumpState(const Args&, Receiver&) {
  const std::string modes = Hex(HamlibModeMask());
  const uint64_t kSsb = (1ULL << 2) | (1ULL << 3) | (1ULL << 10) | (1ULL << 11);
  const uint64_t kCw = 1ULL << 1;
  const uint64_t kAm = (1ULL << 0) | (1ULL << 9) | (1ULL << 16) | (1ULL << 22);
  const uint64_t kFm = (1ULL << 5) | (1ULL << 12);
  const uint64_t kWfm = 1ULL << 6;
  char range[128];
  std::snprintf(range, sizeof range, "%f %f %s -1 -1 0x1 0x0", kMinFrequencyHz, kMaxFrequencyHz,
                modes.c_str());
  const std::vector<std::string> lines = {
      "1",  // protocol version
      "2",  // rig model: Hamlib's NET rigctl
      "0",  // ITU region
      range,
      "0 0 0 0 0 0 0",  // receiving ranges
      "0 0 0 0 0 0 0",  // transmitting ranges: none, a receiver
      modes + " 1",
      "0 0",  // tuning steps
      // filters: the normal passband of each mode
      Hex(kSsb) + " 2400",
      Hex(kCw) + " 500",
      Hex(kAm) + " 6000",
      Hex(kFm) + " 12000",
      Hex(kWfm) + " 230000",
      "0 0",
      // RIT, XIT, IF shift
      "0",
      "0",
      "0",
      "0",  // announces
      // preamplifiers, attenuators
      "",
      "",
      // functions that can be read (MUTE), and set (MUTE)
      Hex(1ULL << 17),
      Hex(1ULL << 17),
      // levels that can be read (AF and STRENGTH), and set (AF)
      Hex((1ULL << 3) | (1ULL << 30)),
      Hex(1ULL << 3),
      // parameters that can be read, and set
      "0x0",
      "0x0",
      // A targetable_vfo of 0 would make Hamlib switch VFOs to read the second one at open; any
      // other value keeps its own, and no VFO is ever named since \\chk_vfo answers 0.
      "vfo_ops=0x0",
      "ptt_type=0x0",
      "targetable_vfo=0x3",
      "has_set_vfo=1",
      "has_get_vfo=1",
      "has_set_freq=1",
      "has_get_freq=1",
      "has_set_conf=0",
      "has_get_conf=0",
      "has_power2mW=0",
      "has_mW2power=0",
      // How long the client waits for a reply: longer than the longest answer takes (a new
      // connection to KVTBridge, then a set's wait for the receiver), so it gets the error.
      "timeout=6000",
      "rig_model=2",
      "rigctld_version=kvt-rigctld 1.0",
      "done",
  };
  Result result;
  for (const std::string& line : lines) result.values.push_back({"", line});
  return result;
}

struct Command {
  char shortName;  // 0: long name only
  const char* longName;
  // rigctld ends a command's default-form answer with "RPRT 0" unless its table marks the
  // command as one that only returns values: every set, and \get_lock_mode too, which Hamlib
  // 4.6 sends before each mode change and reads two lines of.
  bool reports;
  Result (*run)(const Args&, Receiver&);
  bool changesReceiver = false;  // refused by a read-only bridge
};

const Command kCommands[] = {
    {'f', "get_freq", false, GetFreq},
    {'F', "set_freq", true, SetFreq, true},
    {'m', "get_mode", false, GetMode},
    {'M', "set_mode", true, SetMode, true},
    {'v', "get_vfo", false, GetVfo},
    {'V', "set_vfo", true, SetVfo},
    {'t', "get_ptt", false, GetPtt},
    {'T', "set_ptt", true, SetPtt},
    {'s', "get_split_vfo", false, GetSplitVfo},
    {'S', "set_split_vfo", true, SetSplitVfo},
    {'l', "get_level", false, GetLevel},
    {'L', "set_level", true, SetLevel, true},
    {'u', "get_func", false, GetFunc},
    {'U', "set_func", true, SetFunc, true},
    {0, "get_powerstat", false, GetPowerstat},
    {0, "set_powerstat", true, NotAvailable, true},
    {0, "get_lock_mode", true, GetLockMode},
    {0, "set_lock_mode", true, SetLockMode},
    {0, "dump_state", false, DumpState},
    {'_', "get_info", false, GetInfo},
    {'w', "send_cmd", false, SendRaw},
    {'W', "send_cmd_rx", false, SendRaw},
};

// Hamlib commands this receiver cannot carry out: they get "not available" rather than "not
// implemented", so that a client knows the command was understood.
const char kOtherHamlibLetters[] = "IiXxJjZzRrOoCcDdNnEeGgHhAaYyBbPp1248*";
bool IsOtherHamlibLongName(const std::string& name) {
  static const char* const kPrefixes[] = {"get_",     "set_",     "send_", "recv_", "dump_",
                                          "vfo_op",   "scan",     "reset", "halt",  "pause",
                                          "power2mW", "mW2power", "stop_", "wait_", "password"};
  for (const char* prefix : kPrefixes) {
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Args Split(const std::string& text) {
  Args args;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) args.push_back(text.substr(start, i - start));
  }
  return args;
}

std::string Report(int error) { return "RPRT " + std::to_string(error == 0 ? 0 : -error); }

}  // namespace

Response HandleLine(const std::string& rawLine, Receiver& receiver, bool readOnly) {
  Response response;
  std::string line = rawLine;
  while (!line.empty() && (line.back() == '\r' || IsBlank(line.back()))) line.pop_back();
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  // A blank line is no command; rigctld passes over it too, and answering it would put a reply out
  // of step with the client's next command.
  if (i == line.size()) return response;

  bool extended = false;
  char separator = '\n';
  if (std::strchr("+;|,", line[i]) != nullptr) {
    extended = true;
    separator = line[i] == '+' ? '\n' : line[i];
    ++i;
  }
  std::string name;
  const Command* command = nullptr;
  bool known = false;
  if (i < line.size() && line[i] == '\\') {
    size_t start = ++i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    name = line.substr(start, i - start);
    for (const Command& c : kCommands) {
      if (name == c.longName) command = &c;
    }
    known = IsOtherHamlibLongName(name) || name == "chk_vfo" || name == "quit";
  } else if (i < line.size()) {
    const char letter = line[i++];
    for (const Command& c : kCommands) {
      if (c.shortName != 0 && letter == c.shortName) command = &c;
    }
    known = std::strchr(kOtherHamlibLetters, letter) != nullptr || letter == 'q' || letter == 'Q';
    name = std::string(1, letter);
  }
  const Args args = Split(line.substr(i));

  if (name == "q" || name == "Q" || name == "quit") {
    response.text = Report(kRigOk) + "\n";
    response.close = true;
    return response;
  }
  if (name == "chk_vfo") {
    // The client reads a single line here, in both forms: the bridge works without VFO arguments.
    response.text = extended ? "ChkVFO: 0\n" : "0\n";
    return response;
  }
  if (command == nullptr) {
    response.text = Report(known ? kRigNotAvailable : kRigNotImplemented) + "\n";
    return response;
  }

  const Result result =
      readOnly && command->changesReceiver ? Error(kRigNotAvailable) : command->run(args, receiver);
  std::string& out = response.text;
  if (extended) {
    out += command->longName;
    out += ":";
    for (const std::string& arg : args) out += " " + arg;
    out += separator;
    if (result.error == kRigOk) {
      for (const auto& value : result.values) {
        out += value.first.empty() ? value.second : value.first + ": " + value.second;
        out += separator;
      }
    }
    out += Report(result.error) + "\n";
  } else if (result.error != kRigOk) {
    out += Report(result.error) + "\n";
  } else {
    for (const auto& value : result.values) out += value.second + "\n";
    if (command->reports) out += Report(kRigOk) + "\n";
  }
  return response;
}

std::string OverlongLineResponse() { return Report(kRigInvalid) + "\n"; }

}  // namespace kvtrigctld
