/*
 * Loads plug-in libraries, starts them, answers their calls back into the server and passes
 * receiver notifications on to them. Load finds the exports, StartAll initialises and starts each
 * plug-in, Deliver runs while the server works, and CloseAll ends the plug-ins in that order of
 * calls. A plug-in's call arrives through the callback function of its slot and reaches Callback,
 * which asks the simulated receiver. Notifications that result are queued in pending_ and go out
 * later from DeliverPending, never from inside the callback. Nothing here is locked, so the calls
 * belong on the thread that built the host.
 */
#include "tools/xrs-sim/plugin_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "kvtbridge/protocol.h"
#include "platform/library.h"
#include "platform/message_box.h"
#include "platform/threads.h"
#include "tools/xrs-sim/console.h"

namespace xrs_sim {
namespace {

using xrs::Word;

constexpr Word kServerVersion = 0x0100;
constexpr char kServerId[] = "xrs-sim";
// A plug-in's handle is this plus its slot, so the second one gets 0x5101. No handle is 0, the
// context that is accepted only while a plug-in starts.
constexpr Word kFirstHostHandle = 0x5100;
constexpr Word kStartFailed = 0xFFFFFFFFu;
// KVTBridge shows an About box (kvtbridge::kAboutCaption) at each start; --close-about closes it
// for unattended runs.
using kvtbridge::kAboutCaption;
constexpr uint32_t kAboutPauseMs = 1500;

// The callbacks are plain functions without an object, so they find the host here. There is room
// for one host at a time.
PluginHost* g_host = nullptr;
std::thread::id g_serverThread;

// One callback function per plug-in slot, so that a call says by itself which plug-in made it.
template <size_t N>
Word XRS_STDCALL SlotCallback(Word context, Word message, Word parameter, Word size, void* data) {
  // Without a live host the call is answered with 0.
  return g_host != nullptr ? g_host->Callback(N, context, message, parameter, size, data) : 0;
}
template <size_t... N>
constexpr std::array<xrs::ServerCallback, sizeof...(N)> MakeCallbacks(std::index_sequence<N...>) {
  return {&SlotCallback<N>...};
}
// Entry N belongs to plugins_[N]. Load's limit of kMaxPlugins keeps Start's index inside this
// table.
constexpr auto kCallbacks = MakeCallbacks(std::make_index_sequence<PluginHost::kMaxPlugins>());

const char* RequestName(Word message) {
  switch (message) {
    case xrs::XRS_SET_FREQUENCY: return "XRS_SET_FREQUENCY";
    case xrs::XRS_SET_MODE: return "XRS_SET_MODE";
    case xrs::XRS_SET_BANDWIDTH: return "XRS_SET_BANDWIDTH";
    case xrs::XRS_SET_IFSHIFT: return "XRS_SET_IFSHIFT";
    case xrs::XRS_SET_VOLUME: return "XRS_SET_VOLUME";
    case xrs::XRS_SET_MUTE: return "XRS_SET_MUTE";
    case xrs::CODE_1106: return "request 0x1106";
    case xrs::CODE_0B00: return "request 0x0B00";
    case xrs::CODE_150A: return "request 0x150A";
    default: return "request";
  }
}

// Separate from RequestName because one code can mean different things by direction: CODE_0B00 is
// a request there and the signal level when queried.
const char* ValueName(Word query) {
  switch (query) {
    case xrs::PN_POWER: return "power";
    case xrs::PNR_FREQUENCY: return "frequency";
    case xrs::PNR_MODE: return "mode";
    case xrs::CODE_0B00: return "signal level";
    case xrs::CODE_0B01: return "record 0x0B01";
    case xrs::CODE_0B02: return "level 0x0B02";
    case xrs::PNR_ATTEN: return "attenuator";
    case xrs::CODE_0C02: return "value 0x0C02";
    case xrs::PNR_BANDWIDTH: return "bandwidth";
    case xrs::PNR_AGC: return "AGC";
    case xrs::PNR_IFSHIFT: return "IF shift";
    case xrs::PNR_VOLUME: return "volume";
    case xrs::PNR_MUTE: return "mute";
    case xrs::CODE_0E06: return "selector 0x0E06";
    case xrs::CODE_0F02: return "value 0x0F02";
    default: return "unknown";
  }
}

// The file name without folder and last extension: "/opt/KVTBridge.so" gives "KVTBridge". A name
// whose only dot comes first, such as ".plugin", stays whole.
std::string Label(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Tries the first message of each of the 16 groups that the filter word can hold back, and lists
// those refused, group 11 as 0xB00.
std::string FilterSummary(Word filterWord) {
  std::string blocked;
  for (Word group = 0; group < 16; ++group) {
    if (!FilterAdmits(filterWord, group << 8)) {
      char text[16];
      std::snprintf(text, sizeof text, " 0x%X00", group);
      blocked += text;
    }
  }
  return blocked.empty() ? "admits every notification" : "holds back notifications" + blocked;
}

// Closes the About box after a short pause, so that a start under Wine goes on unattended.
struct AboutCloser {
  // Set by Start on the server's thread and polled by the closer's thread; it is the only thing
  // that ends Run.
  std::atomic<bool> startReturned{false};
  static uint32_t Run(void* argument) {
    AboutCloser* self = static_cast<AboutCloser*>(argument);
    // Waits in steps of 50 ms so that a start that returns early does not have to sit out the
    // whole pause.
    for (uint32_t waited = 0; waited < kAboutPauseMs && !self->startReturned; waited += 50) {
      platform::SleepMs(50);
    }
    // The start call may be blocked in the box, so this keeps trying until that call has returned,
    // even after a box was closed.
    while (!self->startReturned) {
      if (platform::CloseInformationBox(kAboutCaption, nullptr, 100)) {
        Say("xrs-sim: closed the About box \"%s\"", kAboutCaption);
      }
    }
    return 0;
  }
};

}  // namespace

// The upper 16 bits of the filter word each stand for one group of 256 messages: 0x0B02 is in
// group 11 and tests bit 27. Messages above 0x0FFF would need bit 32 or higher, which the word
// does not have, so they pass, as does PN_CLOSE whatever the filter says.
bool FilterAdmits(Word filterWord, Word message) {
  if (message == xrs::PN_CLOSE || message > 0x0FFF) return true;
  return ((filterWord >> (16 + (message >> 8))) & 1) != 0;
}

PluginHost::PluginHost(SimulatedReceiver& receiver, const ReceiverInfoBlock& info,
                       HostOptions options)
    : receiver_(receiver), info_(info), options_(options) {
  g_host = this;
  // The constructing thread becomes the one that Callback expects calls from.
  g_serverThread = std::this_thread::get_id();
}

// Frees what CloseAll has not, for instance the plug-ins already loaded when a later Load fails.
// Their xrsPluginDone is not called here.
PluginHost::~PluginHost() {
  for (Plugin& plugin : plugins_) {
    if (plugin.library != nullptr) platform::FreeLibraryFile(plugin.library);
  }
  g_host = nullptr;
}

bool PluginHost::Load(const std::string& path, std::string* error) {
  if (plugins_.size() == kMaxPlugins) {
    *error = "too many plug-ins (at most " + std::to_string(kMaxPlugins) + ")";
    return false;
  }
  Plugin plugin;
  plugin.path = path;
  plugin.label = Label(path);
  plugin.library = platform::LoadLibraryFile(path);
  if (plugin.library == nullptr) {
    *error = "cannot load plug-in " + path + ": " + platform::LastLibraryError();
    return false;
  }
  // Keeps the first export not found, in the order of the lookups below, for the error text.
  const char* missing = nullptr;
  auto find = [&](const char* name) {
    void* symbol = platform::FindSymbol(plugin.library, name);
    if (symbol == nullptr && missing == nullptr) missing = name;
    return symbol;
  };
  plugin.init = reinterpret_cast<xrs::PluginInitFn>(find(xrs::kExportInit));
  plugin.start = reinterpret_cast<xrs::PluginStartFn>(find(xrs::kExportStart));
  plugin.notify = reinterpret_cast<xrs::PluginNotifyFn>(find(xrs::kExportNotify));
  plugin.done = reinterpret_cast<xrs::PluginDoneFn>(find(xrs::kExportDone));
  if (missing != nullptr) {
    *error = path + " is not an XRS plug-in: it lacks the export " + missing;
    // The plug-in is not in plugins_ yet, so the destructor would not free its library.
    platform::FreeLibraryFile(plugin.library);
    return false;
  }
  Say("%s: loaded %s", plugin.label.c_str(), path.c_str());
  // The position taken here is the plug-in's slot, which selects its callback and its handle.
  plugins_.push_back(std::move(plugin));
  return true;
}

// Notifications caused during a start wait until every plug-in has had its start, so the second
// plug-in also hears of a frequency that the first one set while starting.
void PluginHost::StartAll() {
  for (size_t index = 0; index < plugins_.size(); ++index) Start(plugins_[index], index);
  DeliverPending();
}

void PluginHost::Start(Plugin& plugin, size_t index) {
  char name[64] = {};
  const Word initResult = plugin.init(kServerVersion, kServerId, name, sizeof name);
  // Keeps the name a valid string even if the plug-in filled all 64 bytes.
  name[sizeof name - 1] = '\0';
  plugin.displayName = name;
  Say("%s: xrsPluginInit -> %u, display name \"%s\"", plugin.label.c_str(), initResult, name);

  plugin.hostHandle = kFirstHostHandle + static_cast<Word>(index);
  plugin.filterWord = 0xFFFFFFFFu;  // everything, unless the plug-in says otherwise
  AboutCloser closer;
  platform::ThreadHandle closerThread = 0;
  // Where the box is only text on standard error there is nothing to close.
  if (options_.closeAbout && platform::InformationBoxIsModal())
    closerThread = platform::StartThread(&AboutCloser::Run, &closer);
  // During the call below the plug-in may already call back, before its reference is known; this
  // flag makes Callback accept such calls and a context of 0.
  plugin.starting = true;
  const Word result =
      plugin.start(plugin.hostHandle, info_.data(), kCallbacks[index], &plugin.filterWord);
  plugin.starting = false;
  // The flag has to be set before the wait, or the closer would never finish. The wait has to come
  // before Start returns, because the thread uses the closer on this stack.
  closer.startReturned = true;
  if (closerThread != 0) platform::WaitThread(closerThread, 0xFFFFFFFFu);

  if (result == kStartFailed) {
    Say("%s: xrsPluginStart(host 0x%X) -> -1: the plug-in did not start", plugin.label.c_str(),
        plugin.hostHandle);
    // With started left false the plug-in gets no notifications and no PN_CLOSE, but CloseAll
    // still calls its xrsPluginDone and unloads it.
    return;
  }
  plugin.reference = result;
  plugin.started = true;
  Say("%s: xrsPluginStart(host 0x%X) -> 0x%X, filter word 0x%08X (%s)", plugin.label.c_str(),
      plugin.hostHandle, result, plugin.filterWord, FilterSummary(plugin.filterWord).c_str());
}

Word PluginHost::Callback(size_t index, Word context, Word message, Word parameter, Word size,
                          void* data) {
  // A slot's function exists even when no plug-in was loaded into it.
  if (index >= plugins_.size()) return 0;
  Plugin& plugin = plugins_[index];
  const char* label = plugin.label.c_str();
  if (std::this_thread::get_id() != g_serverThread) {
    Say("%s: WARNING: callback from a thread other than the server's", label);
  }
  // The context is only checked for the log. The slot has already told which plug-in is calling,
  // so a wrong context brings a warning and the call is still carried out.
  const bool contextKnown = context == plugin.hostHandle ||
                            (plugin.started && context == plugin.reference) ||
                            (plugin.starting && context == 0);
  if (!contextKnown) Say("%s: WARNING: callback with unknown context 0x%X", label, context);
  if (!plugin.starting && !plugin.started) {
    Say("%s: WARNING: callback while the plug-in is not started (message 0x%04X)", label, message);
  }

  if (message == xrs::kCloseAcknowledge) {
    Acknowledge(plugin, parameter, size, data);
    return 0;
  }
  if (message == xrs::XRS_QUERY) {
    bool known = false;
    const Word answer = receiver_.Query(parameter, size, data, &known);
    ShowQuery(plugin, parameter, data != nullptr ? size : 0, answer, known);
    return answer;
  }
  std::string outcome;
  std::vector<Notification> notifications;
  receiver_.Request(message, parameter, size, data, &outcome, &notifications);
  if (data != nullptr && size != 0) {
    Say("%s: %s %d with %u bytes -> %s", label, RequestName(message),
        static_cast<int32_t>(parameter), size, outcome.c_str());
  } else {
    Say("%s: %s %d -> %s", label, RequestName(message), static_cast<int32_t>(parameter),
        outcome.c_str());
  }
  // Queued rather than sent, so that a plug-in is not notified while it is still inside its own
  // request. Requests made from within a notification are picked up by the loop in DeliverPending.
  pending_.insert(pending_.end(), notifications.begin(), notifications.end());
  // The result is 0 whatever the outcome, which is only written to the console.
  return 0;
}

void PluginHost::Acknowledge(Plugin& plugin, Word parameter, Word size, const void* data) {
  const std::string& name = plugin.displayName;
  // The size counts the terminating zero: the name "KVTBridge" needs 10 bytes. Comparing sizes
  // first keeps memcmp within the data the plug-in announced.
  const bool namesItself = data != nullptr && size == name.size() + 1 &&
                           std::memcmp(data, name.c_str(), name.size() + 1) == 0;
  if (parameter == 0 && namesItself) {
    plugin.closeAcknowledged = true;
    Say("%s: acknowledges PN_CLOSE as \"%s\"", plugin.label.c_str(), name.c_str());
  } else {
    Say("%s: WARNING: malformed PN_CLOSE acknowledgement (parameter %u, %u bytes)",
        plugin.label.c_str(), parameter, size);
  }
}

void PluginHost::ShowQuery(Plugin& plugin, Word code, Word size, Word answer, bool known) {
  // Periodic queries would flood the screen; show a query when its answer is news.
  auto last = std::find_if(plugin.lastAnswers.begin(), plugin.lastAnswers.end(),
                           [&](const std::pair<Word, Word>& seen) { return seen.first == code; });
  // The last answer is kept per query code. Answers of -73, -73 and -70 to one code show the first
  // and the third; a code the receiver does not know is shown each time.
  const bool news = last == plugin.lastAnswers.end() || last->second != answer;
  if (last == plugin.lastAnswers.end()) {
    plugin.lastAnswers.emplace_back(code, answer);
  } else {
    last->second = answer;
  }
  if (!news && known && !options_.verbose) return;
  const char* label = plugin.label.c_str();
  if (!known) {
    Say("%s: XRS_QUERY 0x%04X (not a value this receiver knows) -> 0", label, code);
  } else if (size != 0) {
    Say("%s: XRS_QUERY 0x%04X (%s) with %u bytes -> %d", label, code, ValueName(code), size,
        static_cast<int32_t>(answer));
  } else {
    Say("%s: XRS_QUERY 0x%04X (%s) -> %d", label, code, ValueName(code),
        static_cast<int32_t>(answer));
  }
}

void PluginHost::Deliver(const std::vector<Notification>& notifications) {
  pending_.insert(pending_.end(), notifications.begin(), notifications.end());
  DeliverPending();
}

void PluginHost::DeliverPending() {
  while (!pending_.empty()) {
    // Copied and removed before any plug-in runs, because notify can call back and add to
    // pending_. Each notification reaches all admitted plug-ins before the next one is taken.
    const Notification notification = pending_.front();
    pending_.pop_front();
    for (Plugin& plugin : plugins_) {
      if (!plugin.started || !FilterAdmits(plugin.filterWord, notification.message)) continue;
      if (options_.verbose) {
        Say("%s: notification 0x%04X %d", plugin.label.c_str(), notification.message,
            static_cast<int32_t>(notification.parameter));
      }
      plugin.notify(plugin.hostHandle, notification.message, notification.parameter, 0, 0);
    }
  }
}

void PluginHost::CloseAll() {
  for (Plugin& plugin : plugins_) {
    if (!plugin.started) continue;
    Say("%s: PN_CLOSE", plugin.label.c_str());
    // The acknowledgement has to arrive before this call returns, since it is checked straight
    // afterwards. The plug-in still counts as started meanwhile, so its callbacks with its
    // reference are recognised.
    plugin.notify(plugin.hostHandle, xrs::PN_CLOSE, 0, 0, 0);
    plugin.started = false;
    if (!plugin.closeAcknowledged) {
      Say("%s: WARNING: PN_CLOSE was not acknowledged", plugin.label.c_str());
    }
  }
  // What the plug-ins asked for while closing reaches nobody any more.
  pending_.clear();
  // As a receiver application does at its exit: xrsPluginDone, then the library goes, whoever is
  // still connected to a plug-in.
  for (Plugin& plugin : plugins_) {
    // Runs in a second pass, so no library is unloaded until every started plug-in has handled
    // PN_CLOSE.
    plugin.done();
    Say("%s: xrsPluginDone", plugin.label.c_str());
    platform::FreeLibraryFile(plugin.library);
    // Tells the destructor that this library is already freed.
    plugin.library = nullptr;
    Say("%s: unloaded", plugin.label.c_str());
  }
}

}  // namespace xrs_sim
