// KVTBridge.ini: the operator's optional settings beside the plug-in, read at each start. Without
// the file nothing changes: the port on every address, every client may steer. A file that cannot
// be read or holds anything not understood never widens access: the plug-in then listens on
// 127.0.0.1 only and says why (the line) in the INIT log and the About box.
//
// clang-format off
//   # comments start with # or ;  blank lines are ignored; an optional [KVTBridge] heading
//   listen = 127.0.0.1                 one local IPv4 address; 0.0.0.0, every one, is the default
//   port = 21685                       1 to 65535
//   allow = 192.168.1.0/24 10.0.0.7    who may steer; absent: everyone (repeatable; commas or spaces)
//   watch = 192.168.2.0/24             who may only read: GET, HELP and ABOUT answered, SET lines not
//   max_sessions = 200                 sessions at once, 1 to 1000
//   send_timeout = 30                  seconds a reply may wait to be sent, 1 to 3600
//   idle_timeout = 600                 seconds of silence after which a client is closed, 0 (off) to 86400
//   backlog = 5                        connections waiting to be accepted, 1 to 200
// clang-format on
//
// A client's address is judged by the most specific network that holds it; where an allow and a
// watch network are equally specific, watch wins.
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
  int backlog = 5;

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
