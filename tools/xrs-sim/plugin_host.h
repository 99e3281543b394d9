// The server side of the plug-in contract: loads plug-in libraries, calls their four exports,
// answers their ServerCallback from the simulated receiver and delivers notifications. Every call
// into a plug-in happens on the thread that owns the PluginHost (the server's thread), one at a
// time.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/library.h"
#include "tools/xrs-sim/receiver.h"
#include "xrs/xrs_contract.h"

namespace xrs_sim {

struct HostOptions {
  bool verbose = false;     // every query and notification, not only the news
  bool closeAbout = false;  // close the About box a plug-in shows at its start
};

// Whether a plug-in with this filter word receives `message`. Bit 16 + n admits the notifications
// 0xn00 to 0xnFF (n from 0 to 15); the low 16 bits are the plug-in's own business and PN_CLOSE and
// codes from 0x1000 up always pass.
bool FilterAdmits(xrs::Word filterWord, xrs::Word message);

class PluginHost {
 public:
  static constexpr size_t kMaxPlugins = 8;

  PluginHost(SimulatedReceiver& receiver, const ReceiverInfoBlock& info, HostOptions options);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Loads a library and finds its four exports. False, with the reason in `error`, when it cannot.
  bool Load(const std::string& path, std::string* error);
  // xrsPluginInit and xrsPluginStart for every loaded plug-in, in the order loaded.
  void StartAll();
  // Sends each notification to every started plug-in whose filter word admits it, then those the
  // plug-ins' requests caused, until none is left.
  void Deliver(const std::vector<Notification>& notifications);
  // PN_CLOSE to each started plug-in (checking its acknowledgement), then xrsPluginDone and unload
  // for each loaded one.
  void CloseAll();

  // The ServerCallback of plug-in `index`.
  xrs::Word Callback(size_t index, xrs::Word context, xrs::Word message, xrs::Word parameter,
                     xrs::Word size, void* data);

 private:
  struct Plugin {
    std::string path;
    std::string label;  // file name without folder and extension
    platform::LibraryHandle library = nullptr;
    xrs::PluginInitFn init = nullptr;
    xrs::PluginStartFn start = nullptr;
    xrs::PluginNotifyFn notify = nullptr;
    xrs::PluginDoneFn done = nullptr;
    std::string displayName;
    xrs::Word hostHandle = 0;
    xrs::Word reference = 0;  // what xrsPluginStart returned
    xrs::Word filterWord = 0;
    bool starting = false;
    bool started = false;
    bool closeAcknowledged = false;
    std::vector<std::pair<xrs::Word, xrs::Word>> lastAnswers;  // (query, answer) last shown
  };
  void Start(Plugin& plugin, size_t index);
  void Acknowledge(Plugin& plugin, xrs::Word parameter, xrs::Word size, const void* data);
  void ShowQuery(Plugin& plugin, xrs::Word code, xrs::Word size, xrs::Word answer, bool known);
  void DeliverPending();

  SimulatedReceiver& receiver_;
  const ReceiverInfoBlock& info_;
  HostOptions options_;
  std::vector<Plugin> plugins_;
  std::deque<Notification> pending_;
};

}  // namespace xrs_sim
