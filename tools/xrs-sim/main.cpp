// xrs-sim: a receiver server of our own. It loads plug-ins as the receiver application does, lends
// them a simulated receiver, sends the notifications a real server sends and takes the operator's
// commands from standard input. The server's thread (this program's main thread) makes every call
// into a plug-in; a second thread only reads standard input and hands the lines over.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kvtbridge/protocol.h"
#include "kvtbridge/settings.h"
#include "platform/port_holder.h"
#include "platform/process.h"
#include "platform/stop_handler.h"
#include "platform/threads.h"
#include "tools/kvt-common/options.h"
#include "tools/kvt-common/parse.h"
#include "tools/xrs-sim/band.h"
#include "tools/xrs-sim/console.h"
#include "tools/xrs-sim/plugin_host.h"
#include "tools/xrs-sim/receiver.h"
#include "xrs/mode_names.h"

namespace xrs_sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 2;
constexpr char kCommandHelp[] =
    "commands: freq HZ | mode NAME | volume N | mute 0|1 | power 0|1 | status | quit";
constexpr size_t kMaxCommandLine = 4096;
// After a stop request the plug-ins get this long to close (PN_CLOSE and their threads' end)
// before a console close on Windows ends the process anyway.
constexpr uint32_t kStopGraceMs = 6000;

struct Options {
  std::string receiver = "G33DDC";
  uint32_t tickMs = 100;
  std::string band;
  // The channel filter's and the AGC's settling on a real receiver: the meter follows a step in
  // level within about a fifth of a second at the medium AGC setting.
  uint32_t smeterLagMs = 200;
  HostOptions host;
  std::vector<std::string> plugins;
  bool help = false;
};

void PrintUsage(std::FILE* to) {
  std::string receivers;
  for (const ReceiverProfile& profile : ReceiverProfiles()) {
    receivers += (receivers.empty() ? "" : ", ") + std::string(profile.name);
  }
  std::fprintf(
      to,
      "usage: xrs-sim [--receiver NAME] [--tick MS] [--band FILE] [--smeter-lag MS] "
      "[--close-about]\n"
      "               [--verbose] [--timestamps] [PLUGIN...]\n"
      "  --receiver NAME  the simulated receiver: %s\n"
      "                   (default G33DDC)\n"
      "  --tick MS        period of the repeated notifications, 10 to 10000 (default 100)\n"
      "  --band FILE      the signals the S-meter measures, one a line of CSV:\n"
      "                   frequency_hz,level_dbm[,bandwidth_hz[,on_ms,off_ms]]\n"
      "  --smeter-lag MS  how long the S-meter shows the old channel after a retune, 0 to 10000\n"
      "                   (default 200)\n"
      "  --close-about    close the About box a plug-in shows at its start, after a pause\n"
      "  --verbose        show every query and every notification sent\n"
      "  --timestamps     start every line with the monotonic clock's time in seconds\n"
      "  PLUGIN           plug-in libraries to load (default: both, from xrs-sim's folder)\n"
      "\n"
      "operator %s\n"
      "\n"
      "exit status: 0 after quit, the end of input, Ctrl-C or SIGTERM; 2 for a bad option, an\n"
      "unknown receiver, a band file that cannot be read or has a bad line, no plug-in, or a\n"
      "plug-in that cannot be loaded or lacks an export\n",
      receivers.c_str(), kCommandHelp);
}

// Digits only, at most ten of them.
bool ParseNumber(const std::string& text, uint32_t minimum, uint32_t maximum, uint32_t* value) {
  int64_t number;
  const kvtcommon::DecimalForm form{false, kvtcommon::Signs::None, 10};
  if (!kvtcommon::ParseDecimal(text, minimum, maximum, form, &number)) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
  using kvtcommon::OptionValue;
  // A bad number is worded as xrs-sim always worded it: scripts and tests look for it.
  std::string badNumber;
  const auto milliseconds = [&badNumber](const char* option, uint32_t minimum, uint32_t maximum,
                                         uint32_t* value) {
    return [&badNumber, option, minimum, maximum, value](const std::string& text, std::string*) {
      if (ParseNumber(text, minimum, maximum, value)) return true;
      badNumber = std::string(option) + " takes a number of milliseconds from " +
                  std::to_string(minimum) + " to " + std::to_string(maximum);
      return false;
    };
  };
  const auto text = [](std::string* to) {
    return [to](const std::string& value, std::string*) {
      *to = value;
      return true;
    };
  };
  const auto flag = [](bool* to) {
    return [to](const std::string&, std::string*) { return *to = true; };
  };
  const std::vector<kvtcommon::OptionRule> table = {
      {"--receiver", OptionValue::Required, text(&options->receiver)},
      {"--tick", OptionValue::Required, milliseconds("--tick", 10, 10000, &options->tickMs)},
      {"--band", OptionValue::Required, text(&options->band)},
      {"--smeter-lag", OptionValue::Required,
       milliseconds("--smeter-lag", 0, 10000, &options->smeterLagMs)},
      {"--close-about", OptionValue::None, flag(&options->host.closeAbout)},
      {"--verbose", OptionValue::None, flag(&options->host.verbose)},
      {"--timestamps", OptionValue::None,
       [](const std::string&, std::string*) {
         SayWithTimestamps();
         return true;
       }},
  };
  const kvtcommon::OptionsRead read = kvtcommon::ReadOptions(
      kvtcommon::ArgumentsOf(argc, argv), kvtcommon::WithHelp(&options->help, table),
      kvtcommon::Operands::Anywhere);
  if (read.mistake != kvtcommon::OptionMistake::None) {
    *error = read.mistake == kvtcommon::OptionMistake::BadValue ? badNumber : read.message;
    return false;
  }
  options->plugins = read.collected;
  return true;
}

bool FileExists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file != nullptr) std::fclose(file);
  return file != nullptr;
}

// The plug-ins built next to xrs-sim. A missing one is reported and left out, so that either
// plug-in can be tried while the other is not built.
std::vector<std::string> DefaultPlugins() {
  struct Default {
    const char* file;
    const char* target;
  };
  const Default defaults[] = {{XRS_SIM_KVTBRIDGE_PLUGIN, "KVTBridge"},
                              {XRS_SIM_QUILLWAYER_PLUGIN, "MERVO-XRS-quillwayer"}};
  const std::string folder = platform::ExecutableDirectory();
  std::vector<std::string> found;
  for (const Default& plugin : defaults) {
    const std::string path = folder + plugin.file;
    if (FileExists(path)) {
      found.push_back(path);
    } else {
      Say("xrs-sim: %s is not built (no %s); going on without it (build the target %s)",
          plugin.file, path.c_str(), plugin.target);
    }
  }
  return found;
}

// Lines from standard input, handed from the reading thread to the server's thread.
class CommandQueue {
 public:
  void Push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ready_.notify_one();
  }
  // A line when one arrives before `deadline`; `ended` once input has ended and no line is left.
  bool Pop(Clock::time_point deadline, std::string* line, bool* ended) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !lines_.empty() || ended_; });
    *ended = lines_.empty() && ended_;
    if (lines_.empty()) return false;
    *line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

std::atomic<bool> g_readerRunning{false};

uint32_t ReadStandardInput(void* argument) {
  CommandQueue* queue = static_cast<CommandQueue*>(argument);
  std::string line;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    if (line.size() < kMaxCommandLine) line += buffer;
    if (!line.empty() && line.back() == '\n') {
      queue->Push(line);
      line.clear();
    }
  }
  if (!line.empty()) queue->Push(line);
  queue->End();
  g_readerRunning = false;
  return 0;
}

std::atomic<bool> g_interrupted{false};
void OnInterrupt() { g_interrupted = true; }

bool ParseMode(const std::string& text, int32_t* mode) {
  uint32_t index;
  if (ParseNumber(text, 0, xrs::kModeCount - 1, &index)) {
    *mode = static_cast<int32_t>(index);
    return true;
  }
  *mode = xrs::ModeIndex(text);
  return *mode >= 0;
}

std::string ModeChoices() {
  std::string names;
  for (int32_t index = 0; index < xrs::kModeCount; ++index) {
    if (const char* name = xrs::ModeName(index))
      names += std::string(names.empty() ? "" : " ") + name;
  }
  return "0 to " + std::to_string(xrs::kModeCount - 1) + " or a name: " + names;
}

// Why the operator's value is not taken, in words, or empty when it is.
std::string Refusal(const std::string& command, const std::string& value, const std::string& extra,
                    const ReceiverProfile& profile) {
  if (value.empty()) return command + " needs a value";
  if (!extra.empty()) return command + " takes one value, not \"" + value + " " + extra + "\"";
  uint32_t number;
  int32_t mode;
  if (command == "freq" && !ParseNumber(value, 0, 0xFFFFFFFFu, &number)) {
    return "freq takes a frequency in Hz, from " + std::to_string(profile.minimumKHz * 1000ull) +
           " to " + std::to_string(profile.maximumKHz * 1000ull) + ", not \"" + value + "\"";
  }
  if (command == "mode" && !ParseMode(value, &mode)) {
    return "no mode \"" + value + "\": modes are " + ModeChoices();
  }
  if (command == "volume" && !ParseNumber(value, 0, profile.maxVolume, &number)) {
    return "volume takes a number from 0 to " + std::to_string(profile.maxVolume) + ", not \"" +
           value + "\"";
  }
  if ((command == "mute" || command == "power") && !ParseNumber(value, 0, 1, &number)) {
    return command + " takes 0 or 1, not \"" + value + "\"";
  }
  return std::string();
}

// One operator command. False after "quit".
bool HandleCommand(const std::string& line, SimulatedReceiver& receiver, PluginHost& host) {
  std::istringstream words(line);
  std::string command, value, extra;
  words >> command >> value >> extra;
  for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (command.empty()) return true;
  if (command == "quit" && value.empty()) return false;
  if (command == "status" && value.empty()) {
    Say("receiver: %s", receiver.Status().c_str());
    return true;
  }
  if (command != "freq" && command != "mode" && command != "volume" && command != "mute" &&
      command != "power") {
    Say("%s", kCommandHelp);
    return true;
  }
  const std::string refusal = Refusal(command, value, extra, receiver.profile());
  if (!refusal.empty()) {
    Say("xrs-sim: %s", refusal.c_str());
    return true;
  }
  std::string outcome;
  std::vector<Notification> notifications;
  uint32_t number = 0;
  int32_t mode = 0;
  if (command == "freq" && ParseNumber(value, 0, 0xFFFFFFFFu, &number)) {
    receiver.SetFrequency(number, &outcome, &notifications);
  } else if (command == "mode" && ParseMode(value, &mode)) {
    receiver.SetMode(mode, &outcome, &notifications);
  } else if (command == "volume" && ParseNumber(value, 0, 0xFFFFFFFFu, &number)) {
    receiver.SetVolume(number, &outcome, &notifications);
  } else if (command == "mute" && ParseNumber(value, 0, 1, &number)) {
    receiver.SetMute(number != 0, &outcome, &notifications);
  } else if (command == "power" && ParseNumber(value, 0, 1, &number)) {
    receiver.SetPower(number != 0, &outcome, &notifications);
  }
  Say("receiver: %s", outcome.c_str());
  host.Deliver(notifications);
  return true;
}

// Tells the user, in words, whether KVTBridge serves its port: another program may hold it (the
// plug-in then tries again in the background), and the user would otherwise talk to that program
// without knowing. Looked at once a second on the server's thread.
class ServingWatch {
 public:
  explicit ServingWatch(uint16_t port) : port_(port) {}

  void Check(Clock::time_point now) {
    if (now < next_) return;
    next_ = now + std::chrono::seconds(1);
    const platform::PortHolder holder = platform::FindPortHolder(port_);
    if (holder.listening && holder.processId == platform::CurrentProcessId()) {
      if (state_ == State::NotServing) Say("xrs-sim: KVTBridge is serving on port %u now", port_);
      state_ = State::Serving;
      quietChecks_ = 0;
      return;
    }
    std::string why;
    if (holder.listening && holder.processId != 0) {
      why = "port " + std::to_string(port_) + " is held by process " +
            std::to_string(holder.processId) +
            (holder.program.empty() ? std::string() : " (" + holder.program + ")") +
            "; KVTBridge tries again until it is free";
    } else if (holder.listening) {
      // The system does not name the owner (Wine does not): it may be KVTBridge itself, so
      // nothing is claimed.
      return;
    } else {
      // The listener binds a moment after the start: only a port that stays unheard is news.
      if (++quietChecks_ < 3 && state_ == State::Unknown) return;
      why = "nothing listens on port " + std::to_string(port_);
    }
    // Said once per change: the holder's details may blur while it lets go of the port.
    if (state_ == State::NotServing) return;
    Say("xrs-sim: KVTBridge is not serving: %s", why.c_str());
    state_ = State::NotServing;
  }

 private:
  enum class State { Unknown, Serving, NotServing };
  uint16_t port_;
  State state_ = State::Unknown;
  int quietChecks_ = 0;
  Clock::time_point next_ = Clock::now();
};

// The KVTBridge plug-in among those loaded, or empty.
std::string KvtBridgePath(const std::vector<std::string>& plugins) {
  for (const std::string& path : plugins) {
    std::string name = path.substr(path.find_last_of("\\/") + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("kvtbridge") != std::string::npos) return path;
  }
  return std::string();
}

// The port KVTBridge listens on: its KVTBridge.ini's, read as the plug-in reads it, or the usual.
uint16_t KvtBridgePort(const std::string& pluginPath) {
  const size_t separator = pluginPath.find_last_of("\\/");
  const std::string folder =
      separator == std::string::npos ? std::string() : pluginPath.substr(0, separator + 1);
  return kvtbridge::ReadSettingsFile(folder + "KVTBridge.ini").port;
}

void Run(SimulatedReceiver& receiver, PluginHost& host, uint32_t tickMs, CommandQueue& queue,
         ServingWatch* watch) {
  const Clock::duration tick = std::chrono::milliseconds(tickMs);
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start + tick;
  // The receiver keeps real time, so that a retune is dated when it happens.
  const auto sinceStart = [start] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  for (;;) {
    if (g_interrupted) {
      Say("xrs-sim: interrupted");
      return;
    }
    // Wake at least every 100 ms to notice an interrupt.
    const Clock::time_point deadline =
        std::min(next, Clock::now() + std::chrono::milliseconds(100));
    std::string line;
    bool ended = false;
    if (queue.Pop(deadline, &line, &ended)) {
      receiver.SetTime(sinceStart());
      if (!HandleCommand(line, receiver, host)) return;
    } else if (ended) {
      Say("xrs-sim: end of input");
      return;
    }
    const Clock::time_point now = Clock::now();
    if (watch != nullptr) watch->Check(now);
    if (now >= next) {
      std::vector<Notification> notifications;
      receiver.SetTime(sinceStart());
      receiver.Tick(&notifications);
      host.Deliver(notifications);
      next += tick;
      if (next < now) next = now + tick;  // fell behind: skip ticks rather than burst
    }
  }
}

int Main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseArguments(argc, argv, &options, &error)) {
    std::fprintf(stderr, "xrs-sim: %s\n", error.c_str());
    PrintUsage(stderr);
    return kExitFailure;
  }
  if (options.help) {
    PrintUsage(stdout);
    return 0;
  }
  const ReceiverProfile* profile = FindReceiverProfile(options.receiver);
  if (profile == nullptr) {
    std::string names;
    for (const ReceiverProfile& known : ReceiverProfiles()) names += std::string(" ") + known.name;
    std::fprintf(stderr, "xrs-sim: unknown receiver \"%s\"; choose one of:%s\n",
                 options.receiver.c_str(), names.c_str());
    return kExitFailure;
  }
  if (options.plugins.empty()) {
    options.plugins = DefaultPlugins();
    if (options.plugins.empty()) {
      std::fprintf(stderr,
                   "xrs-sim: no plug-in to load: build them, or name them on the command line\n");
      return kExitFailure;
    }
  }

  Say("xrs-sim: simulated %s receiver %s, serial %s, model \"%s\", %u to %u kHz, tick %u ms",
      profile->ddc ? "DDC" : "classic", profile->productName, profile->serialNumber,
      profile->modelText, profile->minimumKHz, profile->maximumKHz, options.tickMs);
  SimulatedReceiver receiver(*profile);
  if (!options.band.empty()) {
    std::vector<Signal> signals;
    if (!ReadBandFile(options.band, &signals, &error)) {
      std::fprintf(stderr, "xrs-sim: %s\n", error.c_str());
      return kExitFailure;
    }
    Say("xrs-sim: band %s: %u signals over a noise floor of %d dBm, S-meter lag %u ms",
        options.band.c_str(), static_cast<unsigned>(signals.size()), kNoiseFloorDbm,
        options.smeterLagMs);
    receiver.UseBand(std::move(signals), options.smeterLagMs);
  }
  const ReceiverInfoBlock info(*profile);
  PluginHost host(receiver, info, options.host);
  for (const std::string& path : options.plugins) {
    if (!host.Load(path, &error)) {
      std::fprintf(stderr, "xrs-sim: %s\n", error.c_str());
      return kExitFailure;
    }
  }
  // Ctrl-C, SIGTERM, a closed terminal or console window: the plug-ins are closed as at "quit".
  platform::SetStopHandler(OnInterrupt, kStopGraceMs);
  // While the reading thread waits in its read (until the process ends, after "quit"), nothing
  // may destroy the queue under it; once input has ended the thread has left it and it goes.
  CommandQueue* queue = new CommandQueue;
  g_readerRunning = true;
  if (!platform::StartDetachedThread(&ReadStandardInput, queue)) {
    g_readerRunning = false;
    Say("xrs-sim: cannot read standard input; stop with Ctrl-C");
  }
  host.StartAll();
  Say("xrs-sim: running. %s", kCommandHelp);
  std::unique_ptr<ServingWatch> watch;
  const std::string kvtBridge = KvtBridgePath(options.plugins);
  if (!kvtBridge.empty()) watch.reset(new ServingWatch(KvtBridgePort(kvtBridge)));
  if (!options.band.empty()) {
    // The keyed signals' time starts here: the line dates it for a log of what was heard.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char utc[32] = "";
    std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%S", std::gmtime(&seconds));
    Say("xrs-sim: band time 0 is now, %s.%03lldZ", utc, ms);
  }
  Run(receiver, host, options.tickMs, *queue, watch.get());
  host.CloseAll();
  Say("xrs-sim: done");
  if (!g_readerRunning) delete queue;
  platform::StopHandled();
  return 0;
}

}  // namespace
}  // namespace xrs_sim

int main(int argc, char** argv) { return xrs_sim::Main(argc, argv); }
