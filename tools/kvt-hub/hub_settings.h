// kvt-hub's settings: which bridges it runs, where each listens and whom it admits, and the
// KVTBridge they all serve from. An INI file:
//
//   [kvtbridge]          address = HOST:PORT
//   [rigctld] [cat]      enabled, listen, port, allow, read-only; [cat] also serial (a serial
//                        port kvt-cat serves as well, as its --serial)
//   [web]                enabled, listen, port, allow, read-only (every page only watches),
//                        host-name
//   [follow]             enabled, source, offset, mode, direction, interval, allow (kvt-follow's
//                        job: its options' meanings, defaults and bounds, read by its functions)
//
// The file is outside input: it is read with bounds (size, line length), and nothing in it is ever
// guessed at. Every line that is not taken as written (an unknown key, a line without '=', a key
// given twice, a bad or empty value, a line over its bound) is named with its number and key and
// stops what it belongs to: that bridge (a bridge with a mistaken allow-list must not run open), or
// the follower (one with a mistaken offset would tune the receiver wrong); the others run. A
// mistake that belongs to no bridge (a line before any section, an unknown section, [kvtbridge])
// stops them all. Spaces around '=' are optional, as in the files Windows' own INI functions write.
//
// The keys mean what the standalone tools' options mean: without listen a bridge listens on
// 127.0.0.1, or with allow on every address (0.0.0.0), admitting only the list. An empty list
// (allow =) is a mistake, never "everyone", as in KVTBridge.ini and on the command line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "platform/folders.h"
#include "tools/kvt-follow/follow_job.h"
#include "tools/kvt-scan/scan_job.h"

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
  std::string listen;  // as read: the listen key, or 127.0.0.1 (0.0.0.0 with an allow-list)
  uint16_t port = 0;
  std::vector<allowlist::Network> allow;  // empty: every client that reaches `listen`
  bool readOnly = false;                  // rigctld and cat; web: every page only watches
  std::string serial;                     // cat: a serial port served as well; empty: none
  std::vector<std::string> hostNames;     // web
  std::vector<std::string> problems;      // why this bridge cannot start; empty when it can
};

// The follower kvt-hub hosts. Off unless asked for: a follower nobody asked for would retune the
// receiver.
struct FollowSettings {
  bool enabled = false;
  kvtfollow::FollowJob job;  // source None: the file names none; allow empty: this computer only
  std::vector<std::string> problems;  // why the follower cannot start; empty when it can
};

// The scan kvt-hub hosts (kvt-scan's job, its keys kvt-scan's options without "--"). Off unless
// asked for: a scan nobody asked for would retune the receiver.
struct ScanSettings {
  bool enabled = false;
  kvtscan::ScanJob job;
  std::vector<std::string> problems;  // why the scan cannot start; empty when it can
};

struct Settings {
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = 0;                 // 0: KVTBridge's own
  std::vector<BridgeSettings> bridges;  // one per kind, in kBridgeKinds' order
  FollowSettings follow;
  ScanSettings scan;
  // Problems that keep every bridge and the follower from starting: a mistake outside their
  // sections, or a file that cannot be read.
  std::vector<std::string> fatal;

  const BridgeSettings& Bridge(BridgeKind kind) const;
  BridgeSettings& Bridge(BridgeKind kind);
};

// Every bridge enabled on 127.0.0.1 at its usual port (4532, 21686, 8073); the follower off.
Settings DefaultSettings();

// The longest settings file and line read; a longer file is refused whole, a longer line named.
constexpr size_t kMaxSettingsBytes = 64 * 1024;
constexpr size_t kMaxSettingsLine = 1024;

// [follow]'s source as the file writes it: "rigctld HOST:PORT", "flrig HOST:PORT", "udp PORT", or
// empty for none.
std::string SourceValue(const kvtfollow::FollowJob& job);

// Reads settings from a file's text.
Settings ParseSettings(const std::string& text);
// The file's text for `settings`: what ParseSettings reads back as the same settings.
std::string FormatSettings(const Settings& settings);

enum class FileState {
  Read,     // `settings` is what the file says (its problems included)
  Missing,  // no file: `settings` is left as it was
  Refused,  // a file is there but is not a plain file, cannot be read or is too long: the
            // defaults with the reason in `fatal`, so that every bridge stays stopped
};
// Reads the file at `path`, never waiting on it (a FIFO, a device or a folder is refused at once).
FileState LoadSettings(const std::string& path, Settings* settings);
// Writes `settings` to `path`, making its folder where it is missing; false with the reason in
// `error`.
bool SaveSettings(const std::string& path, const Settings& settings, std::string* error);
// Writes a settings file's text to `path` whole at once (a reader sees the old file or the new
// one), making its folder where it is missing; the reason in `error` unless Written.
platform::SettingsWrite SaveSettingsText(const std::string& path, const std::string& text,
                                         std::string* error);

// Whether `value` is taken for `key` in [section] ("kvtbridge", "rigctld", "cat", "web",
// "follow"), by the very rules the file is read with: false with the reason in `why` ("port =
// 70000: not a port number (1 to 65535)"). The checks across a section's keys (an allow-list that
// listen cannot reach, [follow] enabled without a source) need the whole text: ParseSettings.
bool CheckSettingsValue(const std::string& section, const std::string& key,
                        const std::string& value, std::string* why);
// Every mistake in `settings`, those that stop everything first: empty when all of it runs as
// written.
std::vector<std::string> SettingsMistakes(const Settings& settings);

}  // namespace kvthub
