// kvt-hub's settings: which bridges it runs, where each listens and whom it admits, and the
// KVTBridge they all serve from. An INI file:
//
//   [kvtbridge]          address = HOST:PORT
//   [rigctld] [cat]      enabled, listen, port, allow, read-only; [cat] also serial (a serial
//                        port kvt-cat serves as well, as its --serial)
//   [web]                enabled, listen, port, allow, host-name
//   [follow]             enabled, source, offset, mode, direction, interval, allow (kvt-follow's
//                        job: its options' meanings, defaults and bounds, read by its functions)
//
// The file is outside input: it is read with bounds (size, line length), and every line that is
// not understood is named with its number. A bad value spoils only its own section: that bridge
// does not start (a bridge with a mistaken allow-list must not run open), or the follower does not
// (one with a mistaken offset would tune the receiver wrong), the others do. Spaces around '=' are
// optional, as in the files Windows' own INI functions write.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "tools/kvt-follow/follow_job.h"

namespace kvthub {

enum class BridgeKind { Rigctld, Cat, Web };
constexpr std::array<BridgeKind, 3> kBridgeKinds = {BridgeKind::Rigctld, BridgeKind::Cat,
                                                    BridgeKind::Web};
// The section name ("rigctld", "cat", "web") and the standalone tool it runs as ("kvt-rigctld"...).
const char* SectionName(BridgeKind kind);
const char* ToolName(BridgeKind kind);

struct BridgeSettings {
  BridgeKind kind = BridgeKind::Rigctld;
  bool enabled = true;
  std::string listen;  // empty: 127.0.0.1, or every address (0.0.0.0) with an allow-list
  uint16_t port = 0;
  std::vector<allowlist::Network> allow;
  bool readOnly = false;               // rigctld and cat
  std::string serial;                  // cat: a serial port served as well; empty: none
  std::vector<std::string> hostNames;  // web
  std::vector<std::string> problems;   // why this bridge cannot start; empty when it can
};

// The follower kvt-hub hosts. Off unless asked for: a follower nobody asked for would retune the
// receiver.
struct FollowSettings {
  bool enabled = false;
  kvtfollow::FollowJob job;  // source None: the file names none; allow empty: this computer only
  std::vector<std::string> problems;  // why the follower cannot start; empty when it can
};

struct Settings {
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = 0;                 // 0: KVTBridge's own
  std::vector<BridgeSettings> bridges;  // one per kind, in kBridgeKinds' order
  FollowSettings follow;
  // Lines that were not understood, each with its line number, and problems of the [kvtbridge]
  // section; none of these stops a bridge by itself.
  std::vector<std::string> warnings;
  // Problems that keep every bridge and the follower from starting (a bad KVTBridge address).
  std::vector<std::string> fatal;

  const BridgeSettings& Bridge(BridgeKind kind) const;
  BridgeSettings& Bridge(BridgeKind kind);
};

// Every bridge enabled on 127.0.0.1 at its usual port (4532, 21686, 8073); the follower off.
Settings DefaultSettings();

// The longest settings file and line read; a longer file is refused whole, a longer line named.
constexpr size_t kMaxSettingsBytes = 64 * 1024;
constexpr size_t kMaxSettingsLine = 1024;

// Reads settings from a file's text.
Settings ParseSettings(const std::string& text);
// The file's text for `settings`: what ParseSettings reads back as the same settings.
std::string FormatSettings(const Settings& settings);

// Reads the file at `path`. False when it does not exist; a file that cannot be read or is too
// long gives the defaults with every bridge stopped and the reason in `fatal`.
bool LoadSettings(const std::string& path, Settings* settings);
// Writes `settings` to `path`; false with the reason in `error`.
bool SaveSettings(const std::string& path, const Settings& settings, std::string* error);

}  // namespace kvthub
