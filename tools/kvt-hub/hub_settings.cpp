/*
 * Turns INI text into the hub's Settings and back, and reads and writes the file that holds it.
 * ParseSettings starts from DefaultSettings, walks the text line by line and hands each KEY =
 * VALUE to the Take function of its section, which stores the value or explains the refusal.
 * Refusals are collected as problems of that section or as fatal ones, so the caller gets a
 * Settings back either way. Checks that span several keys wait until the last line is read,
 * because keys may come in any order. CheckSettingsValue runs the same Take functions on a scratch
 * copy to try a single value.
 */
#include "tools/kvt-hub/hub_settings.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "kvtbridge/protocol.h"
#include "platform/folders.h"
#include "platform/serial.h"
#include "tools/kvt-common/parse.h"

namespace kvthub {
namespace {

// Indexed by the BridgeKind value in DefaultSettings, so the order must stay Rigctld, Cat, Web,
// and a new kind needs its port here.
constexpr uint16_t kDefaultPorts[] = {4532, kvtbridge::kPort + 1, 8073};

using kvtcommon::ParsePort;
using kvtcommon::ParseYesNo;
using kvtcommon::Trim;

// Comma-separated names, each one a browser may use for this machine (as kvt-web's --host-name).
bool ParseHostNames(const std::string& text, std::vector<std::string>* names) {
  names->clear();
  size_t start = 0;
  // The comparison is <= so that an empty last item is still looked at. With "a," the second round
  // starts at 2, the text's size, finds an empty name and refuses the list; with "a" the first
  // round leaves start at 2, past the size of 1, and the loop ends. An empty text is refused in
  // the same way.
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

// What became of one line's key and value.
enum class Verdict { Taken, UnknownKey, BadValue };

constexpr char kEmptyList[] =
    "no address or network given: name the clients to admit (e.g. 192.168.1.0/24), or delete the "
    "line";

// An allow-list as written: never empty.
Verdict TakeAllow(const std::string& value, std::vector<allowlist::Network>* allow,
                  std::string* why) {
  allow->clear();
  std::string reason;
  // An empty value never reaches ParseNetworks: it gets kEmptyList as its reason, since leaving
  // the line out and leaving the list empty mean different things.
  if (!value.empty() && allowlist::ParseNetworks(value, allow, &reason)) return Verdict::Taken;
  *why = "allow = " + value + ": " + (value.empty() ? kEmptyList : reason);
  return Verdict::BadValue;
}

// One key of a bridge's section; the reason for a bad key or value in `why`.
Verdict TakeBridgeKey(BridgeSettings& bridge, const std::string& key, const std::string& value,
                      std::string* why) {
  if (key == "enabled") {
    if (ParseYesNo(value, &bridge.enabled)) return Verdict::Taken;
    *why = "enabled = " + value + ": yes or no";
  } else if (key == "listen") {
    // The number only proves that the text is an address. The text itself is kept, and
    // ParseSettings parses it again for its loopback check.
    uint32_t address;
    if (allowlist::ParseIPv4(value, &address)) {
      bridge.listen = value;
      return Verdict::Taken;
    }
    *why = "listen = " + value + ": not an IPv4 address";
  } else if (key == "port") {
    if (ParsePort(value, &bridge.port)) return Verdict::Taken;
    *why = "port = " + value + ": not a port number (1 to 65535)";
  } else if (key == "allow") {
    return TakeAllow(value, &bridge.allow, why);
  } else if (key == "read-only") {
    if (ParseYesNo(value, &bridge.readOnly)) return Verdict::Taken;
    *why = "read-only = " + value + ": yes or no";
  } else if (key == "serial" && bridge.kind == BridgeKind::Cat) {
    // Only [cat] gets here; in the other sections serial falls through to the unknown-key message.
    // An empty value means no port and skips the name check, so the bare "serial = " that
    // FormatSettings writes for a bridge without one reads back.
    std::string reason;
    if (value.empty() || platform::SerialPortNameValid(value, &reason)) {
      bridge.serial = value;
      return Verdict::Taken;
    }
    *why = "serial = " + value + ": " + reason;
  } else if (key == "host-name" && bridge.kind == BridgeKind::Web) {
    // Names add to what the page admits; none is the narrowest, so an empty value is "none".
    if (value.empty()) {
      bridge.hostNames.clear();
      return Verdict::Taken;
    }
    if (ParseHostNames(value, &bridge.hostNames)) return Verdict::Taken;
    *why = "host-name = " + value + ": not a list of host names";
  } else {
    *why = "unknown key " + key + " (the keys of [" + SectionName(bridge.kind) +
           "]: enabled, listen, port, allow, " +
           (bridge.kind == BridgeKind::Web   ? "read-only, host-name"
            : bridge.kind == BridgeKind::Cat ? "read-only, serial"
                                             : "read-only") +
           ")";
    return Verdict::UnknownKey;
  }
  // Reached only by a known key whose value was refused, with `why` already set: taken values and
  // unknown keys have returned above.
  return Verdict::BadValue;
}

// The key of [kvtbridge].
Verdict TakeKvtbridgeKey(Settings& settings, const std::string& key, const std::string& value,
                         std::string* why) {
  if (key != "address") {
    *why = "unknown key " + key + " (the key of [kvtbridge]: address)";
    return Verdict::UnknownKey;
  }
  if (kvtcommon::ParseHostPort(value, &settings.kvtHost, &settings.kvtPort)) return Verdict::Taken;
  *why = "address = " + value + ": expected HOST:PORT, PORT from 1 to 65535";
  return Verdict::BadValue;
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
    // The kind matched, so no other candidate can. Returning here keeps the precise reason about
    // the address from being replaced by the general list of forms below.
    return false;
  }
  *why = "source = " + value + ": rigctld HOST:PORT, flrig [HOST:PORT] or udp [PORT]";
  return false;
}

// One key of [follow]; the reason for a bad key or value in `why`.
Verdict TakeFollowKey(FollowSettings& follow, const std::string& key, const std::string& value,
                      std::string* why) {
  kvtfollow::FollowJob& job = follow.job;
  if (key == "enabled") {
    if (ParseYesNo(value, &follow.enabled)) return Verdict::Taken;
    *why = "enabled = " + value + ": yes or no";
  } else if (key == "source") {
    // No "source = " is put in front of the reason here, unlike for the keys below:
    // ParseFollowSource has already done it.
    if (ParseFollowSource(value, &job, why)) return Verdict::Taken;
  } else if (key == "offset") {
    if (kvtfollow::ParseOffset(value, &job.offsetHz, why)) return Verdict::Taken;
    *why = "offset = " + value + ": " + *why;
  } else if (key == "mode") {
    if (ParseYesNo(value, &job.mode)) return Verdict::Taken;
    *why = "mode = " + value + ": yes (the mode too) or no (the frequency only)";
  } else if (key == "direction") {
    if (kvtfollow::ParseDirection(value, &job.direction, why)) return Verdict::Taken;
    *why = "direction = " + value + ": " + *why;
  } else if (key == "interval") {
    if (kvtfollow::ParseInterval(value, &job.intervalMs, why)) return Verdict::Taken;
    *why = "interval = " + value + ": " + *why;
  } else if (key == "allow") {
    return TakeAllow(value, &job.allow, why);
  } else {
    *why = "unknown key " + key +
           " (the keys of [follow]: enabled, source, offset, mode, direction, interval, allow)";
    return Verdict::UnknownKey;
  }
  return Verdict::BadValue;
}

// One key of [scan]: kvt-scan's own values, read by kvt-scan's own reader.
Verdict TakeScanKey(ScanSettings& scan, const std::string& key, const std::string& value,
                    std::string* why) {
  // This key is the hub's own switch and no part of a scan job, so it is handled before the rest
  // goes to kvt-scan's reader.
  if (key == "enabled") {
    if (ParseYesNo(value, &scan.enabled)) return Verdict::Taken;
    *why = "enabled = " + value + ": yes or no";
    return Verdict::BadValue;
  }
  switch (kvtscan::TakeScanValue(key, value, &scan.job, why)) {
    case kvtscan::ValueVerdict::Taken: return Verdict::Taken;
    // `why` comes in holding the reader's bare reason and leaves with the key and value in front.
    // The break leads to the BadValue return after the switch.
    case kvtscan::ValueVerdict::Bad: *why = key + " = " + value + ": " + *why; break;
    case kvtscan::ValueVerdict::Unknown:
      *why =
          "unknown key " + key + " (the keys of [scan]: enabled, " + kvtscan::kScanValueNames + ")";
      return Verdict::UnknownKey;
  }
  return Verdict::BadValue;
}

// The checks across [follow]'s values once the file is read, each named by the line of its key.
void CheckFollow(FollowSettings& follow, const FollowLines& lines) {
  const auto where = [](int line) { return "settings line " + std::to_string(line) + ": "; };
  // Only the first check asks whether the follower is enabled: a direction or an allow-list that
  // does not fit the source is reported for a disabled follower too. An allow-list without any
  // source is let pass. The line numbers are real ones where they are used for enabled and allow,
  // because a true enabled or a filled list can only come from a line of the file.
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

// These names do more than label: ParseSettings matches section headers and files problems by
// them, and FormatSettings writes them. A changed name must also change in ParseSettings' list of
// known sections, or its header is refused as unknown. The empty string after the switch is for a
// value outside the enum.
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

// Indexes by the enum's value, without a check, so `bridges` must hold one entry per kind in
// order. DefaultSettings and ParseSettings see to that; a Settings made by its own constructor has
// an empty vector and must not be asked.
const BridgeSettings& Settings::Bridge(BridgeKind kind) const {
  return bridges[static_cast<size_t>(kind)];
}

BridgeSettings& Settings::Bridge(BridgeKind kind) { return bridges[static_cast<size_t>(kind)]; }

Settings DefaultSettings() {
  Settings settings;
  settings.kvtPort = kvtbridge::kPort;
  // Pushing in the order of kBridgeKinds is what makes the index in Settings::Bridge point at the
  // right entry.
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
  // Unset until the file says: the default listen address depends on the allow-list.
  for (BridgeSettings& bridge : settings.bridges) bridge.listen.clear();
  std::string section;  // empty: before any section, or in one that is not known
  bool unknownSection = false;
  std::map<std::string, int> lines;  // "section key": the line that gave it
  // Where a mistake goes: its bridge's or the follower's problems, or the problems of them all.
  const auto problem = [&settings](const std::string& in, const std::string& text) {
    for (BridgeSettings& bridge : settings.bridges) {
      if (in == SectionName(bridge.kind)) {
        bridge.problems.push_back(text);
        return;
      }
    }
    (in == "follow" ? settings.follow.problems
     : in == "scan" ? settings.scan.problems
                    : settings.fatal)
        .push_back(text);
  };
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // an editor's UTF-8 mark
  // Counts every line, blank ones and comments included, so the numbers match what an editor
  // shows. A text ending in a newline gives no extra empty line, because start then equals the
  // size.
  for (int number = 1; start < text.size(); ++number) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string raw = text.substr(start, end - start);
    start = end + 1;
    const std::string where = "settings line " + std::to_string(number) + ": ";
    const std::string in = section.empty() ? std::string() : "[" + section + "] ";
    // Tested on the untrimmed line and before comments are skipped, so trailing blanks count
    // towards the bound and an overlong comment is a mistake as well. Only the first 40 characters
    // are shown.
    if (raw.size() > kMaxSettingsLine) {
      problem(section, where + in + Printable(Trim(raw), 40) + "...: longer than " +
                           std::to_string(kMaxSettingsLine) + " characters, so not read");
      continue;
    }
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // A header without its closing bracket, such as "[cat", becomes an empty name, which is on
      // no list and so is reported as an unknown section.
      section = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : std::string();
      unknownSection = section != "kvtbridge" && section != "rigctld" && section != "cat" &&
                       section != "web" && section != "follow" && section != "scan";
      if (unknownSection) {
        // With the section empty, the lines below this header are skipped rather than credited to
        // the section before it. unknownSection stays true until the next header, so they add no
        // further messages.
        section.clear();
        settings.fatal.push_back(where + "unknown section " + Printable(line) +
                                 ": the sections are [kvtbridge], [rigctld], [cat], [web], "
                                 "[follow] and [scan]");
      }
      continue;
    }
    if (section.empty()) {
      // Meant for something, nobody knows what. An unknown section was named at its header.
      if (!unknownSection)
        settings.fatal.push_back(where + Printable(line) + ": before any section");
      continue;
    }
    const size_t equals = line.find('=');
    const std::string key = Trim(line.substr(0, equals));
    // Has to come before the value is cut out: with no '=' found, equals + 1 would wrap to 0 and
    // the whole line would pass for the value. Only the first '=' splits, so a value may contain
    // more of them.
    if (equals == std::string::npos || key.empty()) {
      problem(section, where + in + Printable(line) + ": not KEY = VALUE");
      continue;
    }
    const std::string value = Trim(line.substr(equals + 1));
    const auto seen = lines.emplace(section + " " + key, number);
    if (!seen.second) {
      problem(section, where + in + Printable(key) + ": given again (first on line " +
                           std::to_string(seen.first->second) + "); one line per key");
      continue;
    }
    std::string why;
    Verdict verdict = Verdict::BadValue;
    if (section == "kvtbridge") {
      verdict = TakeKvtbridgeKey(settings, key, value, &why);
    } else if (section == "follow") {
      verdict = TakeFollowKey(settings.follow, key, value, &why);
    } else if (section == "scan") {
      verdict = TakeScanKey(settings.scan, key, value, &why);
    } else {
      // One bridge matches here: an unknown section never gets this far, and the sections that are
      // not bridges are handled above.
      for (BridgeSettings& bridge : settings.bridges)
        if (section == SectionName(bridge.kind)) verdict = TakeBridgeKey(bridge, key, value, &why);
    }
    // A key nobody knows and a bad value of a known one alike: what the operator meant is not
    // known, so it is not run in their place.
    if (verdict != Verdict::Taken) problem(section, where + in + Printable(why, 300));
  }
  // Gives 0 for a key that no accepted or refused line named, which is no line of the file, as
  // these start at 1.
  const auto lineOf = [&lines](const std::string& in, const char* key) {
    const auto found = lines.find(in + " " + key);
    return found == lines.end() ? 0 : found->second;
  };
  for (BridgeSettings& bridge : settings.bridges) {
    const std::string in = SectionName(bridge.kind);
    if (bridge.listen.empty()) bridge.listen = bridge.allow.empty() ? "127.0.0.1" : "0.0.0.0";
    // Only this computer reaches a loopback address: an allowed network outside it could never
    // connect, so the operator meant another address.
    uint32_t listen = 0;
    // Cannot fail here: the text either passed ParseIPv4 when its key was read or is one of the
    // two defaults above.
    allowlist::ParseIPv4(bridge.listen, &listen);
    for (const allowlist::Network& network : bridge.allow) {
      if ((listen >> 24) != 127 || (network.prefix >= 8 && (network.address >> 24) == 127))
        continue;
      bridge.problems.push_back(
          "settings line " + std::to_string(lineOf(in, "allow")) + ": [" + in + "] allow " +
          network.Text() + ": cannot reach listen = " + bridge.listen + " (line " +
          std::to_string(lineOf(in, "listen")) +
          "), which only this computer reaches: listen = 0.0.0.0 or an address of this computer, "
          "or no listen line");
      // One unreachable network is enough to stop the bridge, so the others in its list are not
      // reported.
      break;
    }
  }
  FollowLines followLines;
  followLines.enabled = lineOf("follow", "enabled");
  followLines.direction = lineOf("follow", "direction");
  followLines.allow = lineOf("follow", "allow");
  CheckFollow(settings.follow, followLines);
  std::string why;
  // A disabled scan is not checked as a whole, so a file may keep an unfinished one. Values
  // refused one by one have been reported by then, enabled or not.
  if (settings.scan.enabled && !kvtscan::CheckJob(settings.scan.job, &why)) {
    settings.scan.problems.push_back(
        "settings line " + std::to_string(lineOf("scan", "enabled")) + ": [scan] " +
        (why == kvtscan::kNothingToScan ? "enabled without a list or a range: list = FILE or "
                                          "NAME, or range = START:STOP:STEP (one of them)"
                                        : why));
  }
  return settings;
}

// Writes what ParseFollowSource reads. The port is always spelled out, and the host too except for
// udp, so a source that was given without an address comes back with the values the job holds.
std::string SourceValue(const kvtfollow::FollowJob& job) {
  std::string source = kvtfollow::SourceName(job.source);
  if (job.source == kvtfollow::SourceKind::Udp) {
    source += " " + std::to_string(job.port);
  } else if (job.source != kvtfollow::SourceKind::None) {
    source += " " + job.host + ":" + std::to_string(job.port);
  }
  return source;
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
    // Left out when the list is empty, because "allow = " with nothing after it is refused on
    // reading; the other keys written here with an empty value, host-name and serial, take it as
    // none.
    if (!bridge.allow.empty()) text += "allow = " + allowlist::NetworksText(bridge.allow) + "\r\n";
    if (bridge.kind == BridgeKind::Web) {
      std::string names;
      for (const std::string& name : bridge.hostNames) names += (names.empty() ? "" : ",") + name;
      text += "host-name = " + names + "\r\n";
    } else {
      text += std::string("read-only = ") + (bridge.readOnly ? "yes" : "no") + "\r\n";
    }
    if (bridge.kind == BridgeKind::Cat) text += "serial = " + bridge.serial + "\r\n";
  }
  const FollowSettings& follow = settings.follow;
  const kvtfollow::FollowJob& job = follow.job;
  const std::string source = SourceValue(job);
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
  if (!job.allow.empty()) text += "allow = " + allowlist::NetworksText(job.allow) + "\r\n";
  text +=
      "\r\n[scan]\r\n"
      "; a scan of a list (a file, or a list of the station log by name) or a range, its keys\r\n"
      "; kvt-scan's options. See docs/kvt-scan.md.\r\n";
  text += std::string("enabled = ") + (settings.scan.enabled ? "yes" : "no") + "\r\n";
  // Adds the remaining keys of [scan] in kvt-scan's own form, the counterpart of TakeScanValue,
  // which reads them.
  text += kvtscan::FormatScanValues(settings.scan.job);
  return text;
}

FileState LoadSettings(const std::string& path, Settings* settings) {
  std::string text, why;
  const platform::SettingsRead read =
      platform::ReadSettingsText(path, kMaxSettingsBytes, &text, &why);
  switch (read) {
    case platform::SettingsRead::Read: *settings = ParseSettings(text); return FileState::Read;
    // Leaves `settings` alone, so the caller must have filled it beforehand, for example from
    // DefaultSettings.
    case platform::SettingsRead::Missing: return FileState::Missing;
    case platform::SettingsRead::NotAFile: why = "not a plain file (" + why + ")"; break;
    case platform::SettingsRead::Unreadable: why = "cannot be read (" + why + ")"; break;
    case platform::SettingsRead::TooLong:
      why = "longer than " + std::to_string(kMaxSettingsBytes) + " bytes";
      break;
  }
  *settings = DefaultSettings();
  // The reason goes into `fatal` and not to one bridge: the defaults set just above have every
  // bridge enabled, and without this entry an unreadable file would look like a good one.
  settings->fatal.push_back(path + ": " + why +
                            "; every bridge and the follower stay stopped until it is mended");
  return FileState::Refused;
}

bool SaveSettings(const std::string& path, const Settings& settings, std::string* error) {
  return SaveSettingsText(path, FormatSettings(settings), error) ==
         platform::SettingsWrite::Written;
}

platform::SettingsWrite SaveSettingsText(const std::string& path, const std::string& text,
                                         std::string* error) {
  const size_t separator = path.find_last_of("/\\");
  // A bare file name has no folder to make, and a separator at position 0 means the root, which
  // exists. For "a/b/hub.ini" the folder passed on is "a/b/", with its separator.
  if (separator != std::string::npos && separator != 0 &&
      !platform::MakeFolders(path.substr(0, separator + 1))) {
    *error = path.substr(0, separator + 1) + ": the folder cannot be made";
    return platform::SettingsWrite::Failed;
  }
  std::string why;
  const platform::SettingsWrite written = platform::WriteSettingsText(path, text, &why);
  // `error` is set only on failure, so a caller must go by the returned value and not by whether
  // the text is empty.
  if (written != platform::SettingsWrite::Written)
    *error = path + ": cannot be written (" + why + ")";
  return written;
}

bool CheckSettingsValue(const std::string& section, const std::string& key,
                        const std::string& value, std::string* why) {
  // Values are stored into a throwaway copy, so a trial changes no live settings, and a refused
  // value can leave nothing half set behind.
  Settings scratch = DefaultSettings();
  Verdict verdict = Verdict::UnknownKey;
  if (section == "kvtbridge") {
    verdict = TakeKvtbridgeKey(scratch, key, value, why);
  } else if (section == "follow") {
    verdict = TakeFollowKey(scratch.follow, key, value, why);
  } else {
    *why = "unknown section [" + section + "]";
    // The message above is put in place first and holds if no bridge has this name. Where one
    // does, a refusal replaces it with its own reason, but a taken value leaves it standing, so
    // `why` has a meaning only when the result is false.
    for (BridgeSettings& bridge : scratch.bridges)
      if (section == SectionName(bridge.kind)) verdict = TakeBridgeKey(bridge, key, value, why);
  }
  return verdict == Verdict::Taken;
}

std::vector<std::string> SettingsMistakes(const Settings& settings) {
  std::vector<std::string> mistakes = settings.fatal;
  for (const BridgeSettings& bridge : settings.bridges)
    mistakes.insert(mistakes.end(), bridge.problems.begin(), bridge.problems.end());
  mistakes.insert(mistakes.end(), settings.follow.problems.begin(), settings.follow.problems.end());
  return mistakes;
}

}  // namespace kvthub
