// KVTBridge.ini: the operator's optional settings beside the plug-in, read at each start. Without
// the file nothing changes: the port on every address, every client may steer. A file that cannot
// be read or holds anything not understood never widens access: the plug-in then listens on
// 127.0.0.1 only and says why (the line) in the INIT log and the About box.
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
  bool fromFile = false;       // a file was there (read, or refused)
  std::string problem;         // why the file was refused (names the line); empty when it was not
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

// The settings a file's text gives; a refused text gives the loopback-only settings, with
// `problem` naming the first bad line.
Settings ParseSettings(const std::string& text);
// The file at `path`: absent gives the defaults (fromFile false); unreadable gives loopback only.
Settings ReadSettingsFile(const std::string& path);
// KVTBridge.ini beside the library this code is in.
std::string SettingsFilePath();
// Tests whose code is linked into their own program name the file instead; empty: beside it again.
void SetSettingsFileForTesting(const std::string& path);

// The settings of the latest start, for the listener and the About box.
Settings CurrentSettings();
void SetCurrentSettings(const Settings& settings);

}  // namespace kvtbridge
