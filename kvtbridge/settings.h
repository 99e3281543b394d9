// KVTBridge.ini: the operator's optional settings beside the plug-in, read at each start. Without
// the file nothing changes: the port on every address, every client may steer. A file that is
// there but cannot be read, is not a plain file, or holds anything not taken as written (an
// unknown key, a line without '=', an empty list, a key that takes one value given twice) admits
// nobody: the plug-in does not listen, and says why (the line) in the INIT log, the DEBUG log and
// the About box; the receiver application runs on. allow and watch lines add up.
//
// The keys, their defaults and ranges have one home, the table kKeys in settings.cpp; the guide is
// docs/settings.md. A client's address is judged by the most specific network that holds it; where
// an allow and a watch network are equally specific, watch wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "kvtbridge/protocol.h"

namespace kvtbridge {

using allowlist::IPv4Text;
using allowlist::Network;
// "a.b.c.d", strictly (four decimal numbers 0 to 255 without leading zeros, nothing else).
using allowlist::ParseIPv4;

enum class Access { Refused, WatchOnly, Steer };

// Connections waiting to be accepted when the file sets no backlog.
constexpr int kDefaultBacklog = 5;

struct Settings {
  bool fromFile = false;  // a file was there (read, or refused)
  std::string problem;    // why the file was refused (names the line): nobody is admitted, nothing
                          // listens; empty when it was not
  uint32_t listenAddress = 0;  // 0: every local address
  uint16_t port = kPort;
  std::vector<Network> allow;  // empty: everyone may steer
  std::vector<Network> watch;
  int maxSessions = 0;              // 0: the built-in bound
  uint32_t sendTimeoutSeconds = 0;  // 0: the built-in bound
  uint32_t idleTimeoutSeconds = 0;  // 0: off
  int backlog = kDefaultBacklog;

  Access AccessFor(uint32_t client) const;
  // One line for the INIT log and the About box: the settings in force.
  std::string Summary() const;
};

// The settings a file's text gives; a refused text gives `problem`, naming the first bad line.
Settings ParseSettings(const std::string& text);
// The file at `path`, never waiting on it: absent gives the defaults (fromFile false); one that is
// not a plain file or cannot be read gives `problem`.
Settings ReadSettingsFile(const std::string& path);
// KVTBridge.ini beside the library this code is in.
std::string SettingsFilePath();
// Tests whose code is linked into their own program name the file instead; empty: beside it again.
void SetSettingsFileForTesting(const std::string& path);

// The settings of the latest start, for the listener and the About box.
Settings CurrentSettings();
void SetCurrentSettings(const Settings& settings);

}  // namespace kvtbridge
