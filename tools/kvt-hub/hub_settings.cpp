#include "tools/kvt-hub/hub_settings.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kvtbridge/protocol.h"
#include "tools/kvt-common/parse.h"

namespace kvthub {
namespace {

constexpr uint16_t kDefaultPorts[] = {4532, kvtbridge::kPort + 1, 8073};

using kvtcommon::ParsePort;
using kvtcommon::ParseYesNo;
using kvtcommon::Trim;

// Comma-separated names, each one a browser may use for this machine (as kvt-web's --host-name).
bool ParseHostNames(const std::string& text, std::vector<std::string>* names) {
  names->clear();
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string name = Trim(text.substr(start, comma - start));
    if (name.empty() || name.find_first_of(":/ \t") != std::string::npos) return false;
    names->push_back(name);
    start = comma + 1;
  }
  return true;
}

// Outside text as the log shows it: printable ASCII, at most `bound` characters.
std::string Printable(const std::string& text, size_t bound = 80) {
  std::string shown;
  for (const char c : text.substr(0, bound)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return shown;
}

// One key of a bridge's section; false with the reason for a bad key or value.
bool TakeBridgeKey(BridgeSettings& bridge, const std::string& key, const std::string& value,
                   std::string* why) {
  if (key == "enabled") {
    if (ParseYesNo(value, &bridge.enabled)) return true;
    *why = "enabled = " + value + ": yes or no";
  } else if (key == "listen") {
    uint32_t address;
    if (allowlist::ParseIPv4(value, &address)) {
      bridge.listen = value;
      return true;
    }
    *why = "listen = " + value + ": not an IPv4 address";
  } else if (key == "port") {
    if (ParsePort(value, &bridge.port)) return true;
    *why = "port = " + value + ": not a port number (1 to 65535)";
  } else if (key == "allow") {
    bridge.allow.clear();
    if (value.empty()) return true;
    std::string reason;
    if (allowlist::ParseNetworks(value, &bridge.allow, &reason)) return true;
    *why = "allow = " + value + ": " + reason;
  } else if (key == "read-only") {
    if (bridge.kind == BridgeKind::Web) {
      *why =
          "read-only: the web page has no read-only mode; it admits only this computer unless "
          "allow says otherwise";
    } else if (ParseYesNo(value, &bridge.readOnly)) {
      return true;
    } else {
      *why = "read-only = " + value + ": yes or no";
    }
  } else if (key == "host-name" && bridge.kind == BridgeKind::Web) {
    if (value.empty()) {
      bridge.hostNames.clear();
      return true;
    }
    if (ParseHostNames(value, &bridge.hostNames)) return true;
    *why = "host-name = " + value + ": not a list of host names";
  } else {
    *why = "unknown setting " + key;
  }
  return false;
}

// The line numbers of the [follow] keys that the checks across its values name.
struct FollowLines {
  int enabled = 0, direction = 0, allow = 0;
};

// "rigctld HOST:PORT", "flrig [HOST:PORT]", "udp [PORT]"; empty names no source.
bool ParseFollowSource(const std::string& value, kvtfollow::FollowJob* job, std::string* why) {
  const size_t space = value.find_first_of(" \t");
  const std::string kind = value.substr(0, space);
  const std::string address =
      space == std::string::npos ? std::string() : Trim(value.substr(space));
  if (value.empty()) {
    job->source = kvtfollow::SourceKind::None;
    return true;
  }
  for (const kvtfollow::SourceKind candidate :
       {kvtfollow::SourceKind::Rigctld, kvtfollow::SourceKind::Flrig, kvtfollow::SourceKind::Udp}) {
    if (kind != kvtfollow::SourceName(candidate)) continue;
    kvtfollow::FollowJob read = *job;  // a bad address leaves the job as it was
    if (kvtfollow::ParseSourceAddress(candidate, address, &read, why)) {
      *job = read;
      return true;
    }
    *why = "source = " + value + ": " + *why;
    return false;
  }
  *why = "source = " + value + ": rigctld HOST:PORT, flrig [HOST:PORT] or udp [PORT]";
  return false;
}

// One key of [follow]; false with the reason for a bad key or value.
bool TakeFollowKey(FollowSettings& follow, const std::string& key, const std::string& value,
                   std::string* why) {
  kvtfollow::FollowJob& job = follow.job;
  if (key == "enabled") {
    if (ParseYesNo(value, &follow.enabled)) return true;
    *why = "enabled = " + value + ": yes or no";
  } else if (key == "source") {
    return ParseFollowSource(value, &job, why);
  } else if (key == "offset") {
    if (kvtfollow::ParseOffset(value, &job.offsetHz, why)) return true;
    *why = "offset = " + value + ": " + *why;
  } else if (key == "mode") {
    if (ParseYesNo(value, &job.mode)) return true;
    *why = "mode = " + value + ": yes (the mode too) or no (the frequency only)";
  } else if (key == "direction") {
    if (kvtfollow::ParseDirection(value, &job.direction, why)) return true;
    *why = "direction = " + value + ": " + *why;
  } else if (key == "interval") {
    if (kvtfollow::ParseInterval(value, &job.intervalMs, why)) return true;
    *why = "interval = " + value + ": " + *why;
  } else if (key == "allow") {
    job.allow.clear();
    if (value.empty()) return true;
    std::string reason;
    if (allowlist::ParseNetworks(value, &job.allow, &reason)) return true;
    *why = "allow = " + value + ": " + reason;
  } else {
    *why = "unknown setting " + key;
  }
  return false;
}

// The checks across [follow]'s values once the file is read, each named by the line of its key.
void CheckFollow(FollowSettings& follow, const FollowLines& lines) {
  const auto where = [](int line) { return "settings line " + std::to_string(line) + ": "; };
  const kvtfollow::FollowJob& job = follow.job;
  if (follow.enabled && job.source == kvtfollow::SourceKind::None)
    follow.problems.push_back(where(lines.enabled) +
                              "[follow] enabled without a source: source = rigctld HOST:PORT, "
                              "flrig [HOST:PORT] or udp [PORT]");
  if (job.source == kvtfollow::SourceKind::Udp && job.direction != kvtfollow::Direction::Follow)
    follow.problems.push_back(where(lines.direction) +
                              "[follow] direction = " + kvtfollow::DirectionName(job.direction) +
                              ": " + kvtfollow::kBroadcastCannotLead);
  if (!job.allow.empty() && job.source != kvtfollow::SourceKind::Udp &&
      job.source != kvtfollow::SourceKind::None)
    follow.problems.push_back(where(lines.allow) + "[follow] allow: for the udp source only (" +
                              kvtfollow::kAllowIsForUdp + ")");
}

}  // namespace

const char* SectionName(BridgeKind kind) {
  switch (kind) {
    case BridgeKind::Rigctld: return "rigctld";
    case BridgeKind::Cat: return "cat";
    case BridgeKind::Web: return "web";
  }
  return "";
}

const char* ToolName(BridgeKind kind) {
  switch (kind) {
    case BridgeKind::Rigctld: return "kvt-rigctld";
    case BridgeKind::Cat: return "kvt-cat";
    case BridgeKind::Web: return "kvt-web";
  }
  return "";
}

const BridgeSettings& Settings::Bridge(BridgeKind kind) const {
  return bridges[static_cast<size_t>(kind)];
}

BridgeSettings& Settings::Bridge(BridgeKind kind) { return bridges[static_cast<size_t>(kind)]; }

Settings DefaultSettings() {
  Settings settings;
  settings.kvtPort = kvtbridge::kPort;
  for (const BridgeKind kind : kBridgeKinds) {
    BridgeSettings bridge;
    bridge.kind = kind;
    bridge.listen = "127.0.0.1";
    bridge.port = kDefaultPorts[static_cast<size_t>(kind)];
    settings.bridges.push_back(bridge);
  }
  return settings;
}

Settings ParseSettings(const std::string& text) {
  Settings settings = DefaultSettings();
  std::string section;
  bool sectionKnown = true;  // before any section: lines there are named
  FollowLines followLines;
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string raw = text.substr(start, end - start);
    start = end + 1;
    const std::string where = "settings line " + std::to_string(number) + ": ";
    if (raw.size() > kMaxSettingsLine) {
      settings.warnings.push_back(where + "longer than " + std::to_string(kMaxSettingsLine) +
                                  " characters; ignored");
      continue;
    }
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      section = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : std::string();
      sectionKnown = section == "kvtbridge" || section == "rigctld" || section == "cat" ||
                     section == "web" || section == "follow";
      if (!sectionKnown)
        settings.warnings.push_back(where + "unknown section " + Printable(line) +
                                    "; its lines are ignored");
      continue;
    }
    if (!sectionKnown) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos || section.empty()) {
      settings.warnings.push_back(where + "not KEY = VALUE in a section: " + Printable(line));
      continue;
    }
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    if (section == "kvtbridge") {
      const size_t colon = value.rfind(':');
      if (key == "address" && colon != std::string::npos && colon != 0 &&
          ParsePort(value.substr(colon + 1), &settings.kvtPort)) {
        settings.kvtHost = value.substr(0, colon);
      } else if (key == "address") {
        settings.fatal.push_back(where + "address = " + Printable(value) +
                                 ": expected HOST:PORT, PORT from 1 to 65535");
      } else {
        settings.warnings.push_back(where + "unknown setting " + Printable(key));
      }
      continue;
    }
    if (section == "follow") {
      std::string why;
      if (TakeFollowKey(settings.follow, key, value, &why)) {
        int* line = key == "enabled"     ? &followLines.enabled
                    : key == "direction" ? &followLines.direction
                    : key == "allow"     ? &followLines.allow
                                         : nullptr;
        if (line != nullptr) *line = number;
      } else if (why.rfind("unknown setting", 0) == 0) {
        settings.warnings.push_back(where + "[follow] unknown setting " + Printable(key));
      } else {
        settings.follow.problems.push_back(where + "[follow] " + Printable(why, 300));
      }
      continue;
    }
    BridgeSettings* bridge = nullptr;
    for (BridgeSettings& candidate : settings.bridges)
      if (section == SectionName(candidate.kind)) bridge = &candidate;
    std::string why;
    if (TakeBridgeKey(*bridge, key, value, &why)) continue;
    // A key nobody knows is only named; a bad value of a known one keeps the bridge stopped.
    if (why.rfind("unknown setting", 0) == 0) {
      settings.warnings.push_back(where + "[" + section + "] unknown setting " + Printable(key));
    } else {
      bridge->problems.push_back(where + "[" + section + "] " + Printable(why, 300));
    }
  }
  CheckFollow(settings.follow, followLines);
  return settings;
}

std::string FormatSettings(const Settings& settings) {
  std::string text =
      "; kvt-hub's settings: the bridges it runs at logon. See docs/kvt-hub.md.\r\n"
      "[kvtbridge]\r\naddress = " +
      settings.kvtHost + ":" + std::to_string(settings.kvtPort) + "\r\n";
  for (const BridgeSettings& bridge : settings.bridges) {
    text += std::string("\r\n[") + SectionName(bridge.kind) + "]\r\n";
    text += std::string("enabled = ") + (bridge.enabled ? "yes" : "no") + "\r\n";
    text += "listen = " + bridge.listen + "\r\n";
    text += "port = " + std::to_string(bridge.port) + "\r\n";
    text += "allow = " + allowlist::NetworksText(bridge.allow) + "\r\n";
    if (bridge.kind == BridgeKind::Web) {
      std::string names;
      for (const std::string& name : bridge.hostNames) names += (names.empty() ? "" : ",") + name;
      text += "host-name = " + names + "\r\n";
    } else {
      text += std::string("read-only = ") + (bridge.readOnly ? "yes" : "no") + "\r\n";
    }
  }
  const FollowSettings& follow = settings.follow;
  const kvtfollow::FollowJob& job = follow.job;
  std::string source = kvtfollow::SourceName(job.source);
  if (job.source == kvtfollow::SourceKind::Udp) {
    source += " " + std::to_string(job.port);
  } else if (job.source != kvtfollow::SourceKind::None) {
    source += " " + job.host + ":" + std::to_string(job.port);
  }
  text +=
      "\r\n[follow]\r\n"
      "; the receiver follows a transceiver: source = rigctld HOST:PORT, flrig [HOST:PORT] or\r\n"
      "; udp [PORT]; direction = follow, lead or both. See docs/kvt-follow.md.\r\n";
  text += std::string("enabled = ") + (follow.enabled ? "yes" : "no") + "\r\n";
  text += "source = " + source + "\r\n";
  text += "offset = " + std::to_string(job.offsetHz) + "\r\n";
  text += std::string("mode = ") + (job.mode ? "yes" : "no") + "\r\n";
  text += std::string("direction = ") + kvtfollow::DirectionName(job.direction) + "\r\n";
  text += "interval = " + std::to_string(job.intervalMs) + "\r\n";
  text += "allow = " + allowlist::NetworksText(job.allow) + "\r\n";
  return text;
}

bool LoadSettings(const std::string& path, Settings* settings) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             std::fclose);
  if (!file) return false;
  std::string text(kMaxSettingsBytes + 1, '\0');
  const size_t read = std::fread(&text[0], 1, text.size(), file.get());
  text.resize(read);
  if (std::ferror(file.get()) || read > kMaxSettingsBytes) {
    *settings = DefaultSettings();
    settings->fatal.push_back(path + ": " +
                              (read > kMaxSettingsBytes
                                   ? "longer than " + std::to_string(kMaxSettingsBytes) + " bytes"
                                   : std::string("cannot be read")));
    return true;
  }
  *settings = ParseSettings(text);
  return true;
}

bool SaveSettings(const std::string& path, const Settings& settings, std::string* error) {
  const std::string text = FormatSettings(settings);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = path + ": cannot be written";
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) {
    *error = path + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace kvthub
