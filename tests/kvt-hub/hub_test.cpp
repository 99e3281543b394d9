// kvt-hub's pieces: the settings file read with care (a table of junk and bad values, each named),
// its log bounded as KVTBridge's, and the bridges over one feed against a fake KVTBridge: each
// client listed with its address and last command, the icon's three states, a bridge stopped and
// started on its own.
#include "tools/kvt-hub/hub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/network.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_kvtbridge.h"
#include "tests/support/tcp_client.h"
#include "tests/support/temp_directory.h"
#include "tools/kvt-hub/hub_cat_channel.h"
#include "tools/kvt-hub/hub_log.h"
#include "tools/kvt-hub/hub_reload.h"
#include "tools/kvt-hub/hub_settings.h"
#include "tools/kvt-hub/hub_settings_dialog.h"
#include "tools/kvt-hub/hub_tray.h"

namespace kvthub {
namespace {

using testing_support::Eventually;
using testing_support::FakeKvtBridge;
using testing_support::TcpClient;

TEST(HubSettings, DefaultsRoundTripThroughTheFile) {
  Settings settings = DefaultSettings();
  settings.Bridge(BridgeKind::Cat).readOnly = true;
  settings.Bridge(BridgeKind::Web).enabled = false;
  settings.Bridge(BridgeKind::Web).hostNames = {"shack", "radio.lan"};
  settings.Bridge(BridgeKind::Rigctld).listen = "0.0.0.0";
  std::string why;
  settings.Bridge(BridgeKind::Cat).serial =
      platform::SerialPortNameValid("COM7", &why) ? "COM7" : "/dev/ttyUSB0";
  ASSERT_TRUE(allowlist::ParseNetworks("192.168.1.0/24,10.0.0.5",
                                       &settings.Bridge(BridgeKind::Rigctld).allow, &why));
  const Settings read = ParseSettings(FormatSettings(settings));
  EXPECT_TRUE(read.fatal.empty());
  for (const BridgeKind kind : kBridgeKinds) EXPECT_TRUE(read.Bridge(kind).problems.empty());
  EXPECT_TRUE(read.follow.problems.empty());
  EXPECT_EQ(FormatSettings(settings), FormatSettings(read));
  EXPECT_EQ(4532, read.Bridge(BridgeKind::Rigctld).port);
  EXPECT_EQ(21686, read.Bridge(BridgeKind::Cat).port);
  EXPECT_EQ(settings.Bridge(BridgeKind::Cat).serial, read.Bridge(BridgeKind::Cat).serial);
  EXPECT_EQ(8073, read.Bridge(BridgeKind::Web).port);
  // An empty list is a mistake, so the file written never holds one.
  EXPECT_EQ(std::string::npos, FormatSettings(DefaultSettings()).find("allow"));
}

// Where a line's mistake goes: its bridge's problems or the follower's.
const std::vector<std::string>& ProblemsOf(const Settings& settings, const std::string& section) {
  for (const BridgeKind kind : kBridgeKinds)
    if (section == SectionName(kind)) return settings.Bridge(kind).problems;
  return settings.follow.problems;
}

// Every section that admits clients: a line not taken as written stops what the section is for,
// names its line and key, and leaves the others alone. Nothing runs on a default in its place.
TEST(HubSettings, AMistypedLineStopsItsSectionNamingTheLineAndKey) {
  const std::string longList =
      "allow = 10.0.0.1" + std::string(kMaxSettingsLine, ' ') + ",10.0.0.2";
  struct Case {
    std::string lines;  // from line 3, after a comment and the section's header
    std::string named;  // after "settings line N: [section] "
  };
  const Case cases[] = {
      {"alow = 192.168.1.20", "3: [S] unknown key alow"},
      {"Allow = 192.168.1.20", "3: [S] unknown key Allow"},
      {"allow 192.168.1.20", "3: [S] allow 192.168.1.20: not KEY = VALUE"},
      {"allow: 192.168.1.20", "3: [S] allow: 192.168.1.20: not KEY = VALUE"},
      {"= 192.168.1.20", "3: [S] = 192.168.1.20: not KEY = VALUE"},
      {longList, "3: [S] allow = 10.0.0.1 "},
      {"allow =", "3: [S] allow = : no address or network given"},
      {"allow = , ", "3: [S] allow = ,: no address or network given"},
      {"allow = 192.168.1.5/24", "3: [S] allow = 192.168.1.5/24: \"192.168.1.5/24\" has bits"},
      {"allow = 192.168.1.20 radio", "3: [S] allow = 192.168.1.20 radio: \"radio\" is not"},
      {"allow = 192.168.1.20\nallow = 192.168.1.21",
       "4: [S] allow: given again (first on line 3); one line per key"},
      {"enabled = yes\nenabled = no", "4: [S] enabled: given again (first on line 3)"},
      {"\x01\x02\x7f=", "3: [S] unknown key ???"},
  };
  for (const char* section : {"rigctld", "cat", "web", "follow"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(section) + ": " + c.lines.substr(0, 60));
      const Settings settings =
          ParseSettings("; comment\n[" + std::string(section) + "]\n" + c.lines + "\n");
      std::string named = "settings line " + c.named;
      named.replace(named.find("[S]"), 3, "[" + std::string(section) + "]");
      const std::vector<std::string>& problems = ProblemsOf(settings, section);
      ASSERT_FALSE(problems.empty());
      EXPECT_EQ(0u, problems[0].find(named)) << problems[0];
      EXPECT_TRUE(settings.fatal.empty());
      for (const BridgeKind kind : kBridgeKinds) {
        if (section != std::string(SectionName(kind))) {
          EXPECT_TRUE(settings.Bridge(kind).problems.empty());
        }
      }
      if (section != std::string("follow")) {
        EXPECT_TRUE(settings.follow.problems.empty());
      }
    }
  }
  const Settings longLine = ParseSettings("[cat]\n" + longList + "\n");
  ASSERT_EQ(1u, longLine.Bridge(BridgeKind::Cat).problems.size());
  EXPECT_NE(std::string::npos, longLine.Bridge(BridgeKind::Cat)
                                   .problems[0]
                                   .find("longer than 1024 characters, so not read"));
}

TEST(HubSettings, EachBadValueIsNamedWithItsLineAndOnlyItsBridgeStops) {
  struct Case {
    const char* line;
    const char* named;
  };
  const Case cases[] = {
      {"port = 0", "line 3: [cat] port = 0: not a port number"},
      {"port = 4532x", "line 3: [cat] port = 4532x"},
      {"listen = localhost", "listen = localhost: not an IPv4 address"},
      {"enabled = perhaps", "enabled = perhaps: yes or no"},
      {"read-only = maybe", "read-only = maybe: yes or no"},
      {"serial = nowhere", "line 3: [cat] serial = nowhere: not a serial port"},
      {"host-name = shack", "line 3: [cat] unknown key host-name"},
      {"colour = blue", "line 3: [cat] unknown key colour (the keys of [cat]: enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Settings settings = ParseSettings(std::string("; comment\n[cat]\n") + c.line + "\n");
    const std::vector<std::string>& problems = settings.Bridge(BridgeKind::Cat).problems;
    ASSERT_EQ(1u, problems.size());
    EXPECT_NE(std::string::npos, problems[0].find(c.named)) << problems[0];
    EXPECT_TRUE(settings.Bridge(BridgeKind::Rigctld).problems.empty());
    EXPECT_TRUE(settings.Bridge(BridgeKind::Web).problems.empty());
  }
}

// The keys mean what the tools' options mean: allow without listen listens on every address, and
// an allow-list that the listen address cannot reach is a mistake, named with both keys' lines.
TEST(HubSettings, AllowWithoutListenListensOnEveryAddressAsTheToolsDo) {
  struct Case {
    const char* lines;   // from line 2, after the section's header
    const char* listen;  // as read
    const char* problem;
  };
  const Case cases[] = {
      {"", "127.0.0.1", ""},
      {"allow = 192.168.1.0/24", "0.0.0.0", ""},
      {"listen = 192.168.1.5\nallow = 192.168.1.0/24", "192.168.1.5", ""},
      {"listen = 127.0.0.1\nallow = 127.0.0.1", "127.0.0.1", ""},
      {"listen = 127.0.0.1\nallow = 127.0.0.1 192.168.1.20", "127.0.0.1",
       "settings line 3: [S] allow 192.168.1.20/32: cannot reach listen = 127.0.0.1 (line 2)"},
      {"allow = 10.0.0.0/8\nlisten = 127.0.0.2", "127.0.0.2",
       "settings line 2: [S] allow 10.0.0.0/8: cannot reach listen = 127.0.0.2 (line 3)"},
  };
  for (const BridgeKind kind : kBridgeKinds) {
    for (const Case& c : cases) {
      const std::string section = SectionName(kind);
      SCOPED_TRACE(section + ": " + c.lines);
      const Settings settings = ParseSettings("[" + section + "]\n" + c.lines + "\n");
      const BridgeSettings& bridge = settings.Bridge(kind);
      EXPECT_EQ(c.listen, bridge.listen);
      std::string problem = c.problem;
      if (!problem.empty()) problem.replace(problem.find("[S]"), 3, "[" + section + "]");
      EXPECT_EQ(problem.empty(), bridge.problems.empty());
      if (!problem.empty() && !bridge.problems.empty()) {
        EXPECT_EQ(0u, bridge.problems[0].find(problem)) << bridge.problems[0];
      }
    }
  }
}

// A mistake that belongs to no bridge leaves it unknown what any of them was meant to do: every
// bridge stops, each mistake named.
TEST(HubSettings, MistakesOutsideTheBridgesSectionsStopThemAll) {
  const struct {
    const char* text;
    const char* named;
  } cases[] = {
      {"key = before any section\n[rigctld]\n",
       "settings line 1: key = before any section: before"},
      {"[rigctl]\nlisten = 0.0.0.0\n", "settings line 1: unknown section [rigctl]: the sections"},
      {"[rigctld\nport = 4532\n", "settings line 1: unknown section [rigctld"},
      {"[kvtbridge]\naddress = 127.0.0.1\n",
       "settings line 2: [kvtbridge] address = 127.0.0.1: expected"},
      {"[kvtbridge]\nadress = 10.0.0.5:4000\n", "settings line 2: [kvtbridge] unknown key adress"},
      {"[kvtbridge]\naddress = a:1\naddress = b:2\n",
       "settings line 3: [kvtbridge] address: given again"},
      {"x\n", "settings line 1: x: before any section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Settings settings = ParseSettings(c.text);
    ASSERT_EQ(1u, settings.fatal.size());
    EXPECT_EQ(0u, settings.fatal[0].find(c.named)) << settings.fatal[0];
  }
  // A read-only web bridge's pages only watch. An editor's UTF-8 mark before the first line is not
  // a mistake.
  const Settings settings = ParseSettings("\xEF\xBB\xBF[web]\r\nread-only = yes\r\n");
  EXPECT_TRUE(settings.fatal.empty());
  EXPECT_TRUE(settings.Bridge(BridgeKind::Web).problems.empty());
  EXPECT_TRUE(settings.Bridge(BridgeKind::Web).readOnly);
  const Settings maybe = ParseSettings("[web]\r\nread-only = maybe\r\n");
  ASSERT_EQ(1u, maybe.Bridge(BridgeKind::Web).problems.size());
  EXPECT_NE(std::string::npos, maybe.Bridge(BridgeKind::Web)
                                   .problems[0]
                                   .find("settings line 2: [web] read-only = maybe: yes or no"));
}

TEST(HubSettings, FollowReadsKvtFollowsValuesWithOrWithoutSpacesAndRoundTrips) {
  struct Case {
    const char* section;  // the [follow] section's lines
    kvtfollow::SourceKind source;
    const char* host;
    uint16_t port;
    kvtfollow::Direction direction;
    int64_t offsetHz;
    bool mode;
    uint32_t intervalMs;
    const char* allow;
  };
  using kvtfollow::Direction;
  using kvtfollow::SourceKind;
  const Case cases[] = {
      {"enabled = yes\nsource = rigctld 127.0.0.1:4534\n", SourceKind::Rigctld, "127.0.0.1", 4534,
       Direction::Follow, 0, true, 250, ""},
      // As NSIS's WriteINIStr (Windows' WritePrivateProfileString) writes them: no spaces, CR LF.
      {"enabled=yes\r\nsource=rigctld radio.lan:4532\r\noffset=-116000000\r\nmode=no\r\n"
       "direction=both\r\ninterval=100\r\n",
       SourceKind::Rigctld, "radio.lan", 4532, Direction::Both, -116000000, false, 100, ""},
      {"enabled = yes\nsource = flrig\ndirection = lead\n", SourceKind::Flrig, "127.0.0.1", 12345,
       Direction::Lead, 0, true, 250, ""},
      {"enabled = yes\nsource = flrig 10.0.0.2:12346\n", SourceKind::Flrig, "10.0.0.2", 12346,
       Direction::Follow, 0, true, 250, ""},
      {"enabled = yes\nsource = udp\n", SourceKind::Udp, "", 12060, Direction::Follow, 0, true, 250,
       ""},
      {"enabled=yes\nsource=udp 12061\nallow=192.168.1.0/24,10.0.0.5\ninterval=5000\n",
       SourceKind::Udp, "", 12061, Direction::Follow, 0, true, 5000, "192.168.1.0/24 10.0.0.5/32"},
      {"enabled = yes\nsource = rigctld 127.0.0.1:4534\noffset = 4294967295\ninterval = 20\n",
       SourceKind::Rigctld, "127.0.0.1", 4534, Direction::Follow, 4294967295LL, true, 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    const Settings settings =
        ParseSettings(std::string("[cat]\nport = 4533\n[follow]\n") + c.section);
    EXPECT_TRUE(settings.fatal.empty());
    EXPECT_TRUE(settings.follow.problems.empty()) << settings.follow.problems[0];
    EXPECT_TRUE(settings.follow.enabled);
    const kvtfollow::FollowJob& job = settings.follow.job;
    EXPECT_EQ(c.source, job.source);
    EXPECT_EQ(c.host, job.host);
    EXPECT_EQ(c.port, job.port);
    EXPECT_EQ(c.direction, job.direction);
    EXPECT_EQ(c.offsetHz, job.offsetHz);
    EXPECT_EQ(c.mode, job.mode);
    EXPECT_EQ(c.intervalMs, job.intervalMs);
    EXPECT_EQ(c.allow, allowlist::NetworksText(job.allow));
    EXPECT_EQ(4533, settings.Bridge(BridgeKind::Cat).port);
    // The file kvt-hub writes reads back as the same settings.
    const Settings again = ParseSettings(FormatSettings(settings));
    EXPECT_TRUE(again.fatal.empty());
    EXPECT_TRUE(again.follow.problems.empty());
    EXPECT_EQ(FormatSettings(settings), FormatSettings(again));
  }

  // A file without [follow] (the installer may write only the bridges'): no follower, no mistake.
  const Settings none = ParseSettings("[rigctld]\r\nenabled=yes\r\nport=4532\r\n");
  EXPECT_FALSE(none.follow.enabled);
  EXPECT_TRUE(none.follow.problems.empty());
  EXPECT_EQ(kvtfollow::SourceKind::None, none.follow.job.source);
  EXPECT_FALSE(DefaultSettings().follow.enabled);
  EXPECT_FALSE(ParseSettings(FormatSettings(DefaultSettings())).follow.enabled);
}

// [scan] is read by kvt-scan's own reader: its values, the file written back, and each mistake
// with its line, keeping only the scan stopped.
TEST(HubSettings, TheScanSectionReadsAsKvtScansOptionsAndWritesBack) {
  const Settings settings = ParseSettings(
      "[scan]\nenabled = yes\nrange = 118M:137M:25k\nthreshold = -95\nhang = 1.5\n"
      "dwell = 20\nlockout = yes\nsettle = 400\nhits = hits.csv\n");
  EXPECT_TRUE(settings.fatal.empty());
  ASSERT_TRUE(settings.scan.problems.empty()) << settings.scan.problems[0];
  EXPECT_TRUE(settings.scan.enabled);
  const kvtscan::ScanJob& job = settings.scan.job;
  EXPECT_TRUE(job.range);
  EXPECT_EQ(118000000u, job.startHz);
  EXPECT_EQ(25000u, job.stepHz);
  EXPECT_EQ(-95, job.thresholdDbm);
  EXPECT_EQ(1500u, job.hangMs);
  EXPECT_EQ(20000u, job.dwellMs);
  EXPECT_TRUE(job.lockoutHits);
  EXPECT_FALSE(job.stay);
  EXPECT_EQ(400u, job.settleMs);
  EXPECT_EQ("hits.csv", job.hitsCsv);
  const Settings again = ParseSettings(FormatSettings(settings));
  EXPECT_TRUE(again.scan.problems.empty());
  EXPECT_EQ(FormatSettings(settings), FormatSettings(again));
  EXPECT_FALSE(ParseSettings(FormatSettings(DefaultSettings())).scan.enabled);
  EXPECT_TRUE(ParseSettings(FormatSettings(DefaultSettings())).scan.problems.empty());

  struct Mistake {
    const char* section;
    const char* said;
  };
  const Mistake mistakes[] = {
      {"enabled = yes\n", "settings line 2: [scan] enabled without a list or a range"},
      {"enabled = yes\nlist = a.csv\nrange = 1:2:1\n", "scan either a list or a range"},
      {"hang = 0\n", "settings line 2: [scan] hang = 0: not a number of seconds"},
      {"stay = maybe\n", "[scan] stay = maybe: yes or no"},
      {"treshold = -90\n", "[scan] unknown key treshold (the keys of [scan]: enabled, list"},
  };
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.section);
    const Settings read = ParseSettings(std::string("[scan]\n") + m.section);
    EXPECT_TRUE(read.fatal.empty());
    ASSERT_FALSE(read.scan.problems.empty());
    EXPECT_NE(std::string::npos, read.scan.problems[0].find(m.said)) << read.scan.problems[0];
    EXPECT_TRUE(read.Bridge(BridgeKind::Rigctld).problems.empty());
    EXPECT_TRUE(read.follow.problems.empty());
  }
}

TEST(HubSettings, EachFollowMistakeIsNamedWithItsLineAndOnlyTheFollowerStops) {
  struct Case {
    const char* lines;  // from line 5, after "[follow]" and "enabled = yes"
    const char* named;  // in the follower's problems
  };
  const Case cases[] = {
      {"source = rigctld 4532", "line 5: [follow] source = rigctld 4532: expected HOST:PORT"},
      {"source = serial /dev/ttyUSB0", "source = serial /dev/ttyUSB0: rigctld HOST:PORT, flrig"},
      {"source = udp 0", "source = udp 0: not a port number"},
      {"source = flrig host:99999", "source = flrig host:99999: expected HOST:PORT"},
      {"offset = 12k", "line 5: [follow] offset = 12k: not a whole number of hertz"},
      {"offset = 4294967296", "offset = 4294967296: not a whole number"},
      {"interval = 5", "interval = 5: not a number of milliseconds from 20 to 5000"},
      {"interval = 5001", "interval = 5001: not a number of milliseconds"},
      {"direction = sideways", "direction = sideways: follow, lead or both"},
      {"mode = perhaps", "mode = perhaps: yes"},
      {"enabled = perhaps", "line 5: [follow] enabled: given again (first on line 4)"},
      {"allow = 10.0.0.5/8", "allow = 10.0.0.5/8: "},
      // The checks across values name the line of the key that cannot be.
      {"source = udp\ndirection = lead",
       "line 6: [follow] direction = lead: a logger's broadcast only tells"},
      {"allow = 10.0.0.0/8\nsource = rigctld 127.0.0.1:4534",
       "line 5: [follow] allow: for the udp source only"},
      {"source =", "line 4: [follow] enabled without a source"},
      {"colour = blue", "line 5: [follow] unknown key colour"},
      {"allow =", "line 5: [follow] allow = : no address or network given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const Settings settings = ParseSettings(
        std::string("[cat]\nport = 4533\n[follow]\nenabled = yes\n") + c.lines + "\n");
    const std::vector<std::string>& where = settings.follow.problems;
    ASSERT_FALSE(where.empty());
    EXPECT_NE(std::string::npos, where[0].find(c.named)) << where[0];
    for (const BridgeKind kind : kBridgeKinds) EXPECT_TRUE(settings.Bridge(kind).problems.empty());
  }
}

// What a changed file restarts: only what its lines touch, never for a comment or the order of
// lines, everything for the KVTBridge address or a mistake outside the bridges' sections.
TEST(HubReload, OnlyWhatAChangedFileTouchesRestarts) {
  const std::string base =
      "[kvtbridge]\naddress = 127.0.0.1:1000\n"
      "[rigctld]\nport = 4532\n"
      "[cat]\nport = 4533\nread-only = no\n"
      "[web]\nport = 8073\n"
      "[follow]\nenabled = yes\nsource = udp 12060\n";
  struct Case {
    const char* name;
    const char* from;  // replaced in base by `to`
    const char* to;
    bool everything;
    std::vector<BridgeKind> bridges;
    bool follow;
  };
  const std::vector<Case> cases = {
      {"the same text", "", "", false, {}, false},
      {"a comment and a blank line", "[cat]", "; the logger's port\n\n[cat]", false, {}, false},
      {"the order of a section's lines",
       "port = 4533\nread-only = no",
       "read-only = no\nport = 4533",
       false,
       {},
       false},
      {"spaces around =", "port = 4532", "port=4532", false, {}, false},
      {"a bridge's port", "port = 4532", "port = 4600", false, {BridgeKind::Rigctld}, false},
      {"an allow-list",
       "[cat]\n",
       "[cat]\nallow = 192.168.1.0/24\n",
       false,
       {BridgeKind::Cat},
       false},
      {"read-only", "read-only = no", "read-only = yes", false, {BridgeKind::Cat}, false},
      {"a listen address", "[web]\n", "[web]\nlisten = 0.0.0.0\n", false, {BridgeKind::Web}, false},
      {"a host name", "[web]\n", "[web]\nhost-name = shack\n", false, {BridgeKind::Web}, false},
      {"a bridge turned off",
       "port = 8073",
       "port = 8073\nenabled = no",
       false,
       {BridgeKind::Web},
       false},
      {"a bridge's mistake",
       "port = 4533",
       "port = 4533\nalow = 10.0.0.1",
       false,
       {BridgeKind::Cat},
       false},
      {"two bridges at once",
       "port = 4532\n[cat]\nport = 4533",
       "port = 4600\n[cat]\nport = 4601",
       false,
       {BridgeKind::Rigctld, BridgeKind::Cat},
       false},
      {"the follower's offset",
       "source = udp 12060",
       "source = udp 12060\noffset = 100",
       false,
       {},
       true},
      {"the follower off", "enabled = yes\nsource", "enabled = no\nsource", false, {}, true},
      {"the follower's mistake",
       "source = udp 12060",
       "source = udp 12060\nmode = perhaps",
       false,
       {},
       true},
      {"the KVTBridge address", "127.0.0.1:1000", "127.0.0.1:1001", true, {}, false},
      {"a line before any section", "[kvtbridge]", "junk\n[kvtbridge]", true, {}, false},
      {"an unknown section", "[web]", "[webb]\n[web]", true, {}, false},
  };
  const Settings now = ParseSettings(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base;
    if (*c.from != '\0') {
      const size_t at = text.find(c.from);
      ASSERT_NE(std::string::npos, at);
      text.replace(at, std::string(c.from).size(), c.to);
    }
    const ReloadPlan plan = PlanReload(now, ParseSettings(text));
    EXPECT_EQ(c.everything, plan.everything);
    EXPECT_EQ(c.bridges, plan.bridges);
    EXPECT_EQ(c.follow, plan.follow);
  }
  // A file that can no longer be read stops everything, and its mending starts everything again.
  Settings refused = DefaultSettings();
  refused.fatal.push_back("kvt-hub.ini: cannot be read");
  EXPECT_TRUE(PlanReload(now, refused).everything);
  EXPECT_TRUE(PlanReload(refused, now).everything);
  EXPECT_EQ("nothing changed", PlanText(PlanReload(now, now)));
}

// The dialog's fields: every key, the values the hub runs with, and a text that reads back as the
// same settings; each field checked by the reader's own rules, an empty optional field a left-out
// line.
TEST(HubSettingsDialog, EveryKeyIsAFieldCheckedAsTheFileIsRead) {
  Settings settings = ParseSettings(
      "[kvtbridge]\naddress = 127.0.0.1:1000\n[rigctld]\nallow = 192.168.1.0/24\nread-only = yes\n"
      "[cat]\nport = 4533\n[web]\nenabled = no\nhost-name = shack,radio.lan\n"
      "[follow]\nenabled = yes\nsource = rigctld 127.0.0.1:4534\noffset = -1500\nmode = no\n"
      "direction = both\ninterval = 500\n");
  ASSERT_TRUE(SettingsMistakes(settings).empty());
  const std::vector<platform::SettingsField> fields = DialogFields(settings);
  std::vector<std::string> keys, values;
  for (const platform::SettingsField& field : fields) {
    keys.push_back(field.group + " " + field.label);
    values.push_back(field.value);
  }
  const std::vector<std::string> expected = {
      "[kvtbridge] address", "[rigctld] enabled",   "[rigctld] listen",  "[rigctld] port",
      "[rigctld] allow",     "[rigctld] read-only", "[cat] enabled",     "[cat] listen",
      "[cat] port",          "[cat] allow",         "[cat] read-only",   "[cat] serial",
      "[web] enabled",       "[web] listen",        "[web] port",        "[web] allow",
      "[web] host-name",     "[follow] enabled",    "[follow] source",   "[follow] offset",
      "[follow] mode",       "[follow] direction",  "[follow] interval", "[follow] allow"};
  EXPECT_EQ(expected, keys);
  EXPECT_EQ("0.0.0.0", fields[2].value);  // allow without listen: every address, as it runs
  EXPECT_EQ("192.168.1.0/24", fields[4].value);
  EXPECT_EQ("shack,radio.lan", fields[16].value);
  EXPECT_EQ("rigctld 127.0.0.1:4534", fields[18].value);
  for (size_t i = 0; i < fields.size(); ++i)
    EXPECT_EQ("", CheckDialogValue(fields[i], fields[i].value)) << keys[i];
  EXPECT_EQ(FormatSettings(settings), FormatSettings(ParseSettings(DialogText(fields, values))));

  struct Case {
    size_t field;
    std::string value;
    bool taken;
    std::string reason;  // a part of it
  };
  const std::vector<Case> cases = {
      {0, "127.0.0.1", false, "expected HOST:PORT"},
      {3, "70000", false, "not a port number (1 to 65535)"},
      {3, "", false, "not a port number"},
      {4, "10.0.0.1/33", false, "prefix"},
      {4, "", true, ""},  // no allow line: the default
      {2, "localhost", false, "not an IPv4 address"},
      {2, "", true, ""},
      {16, "shack, radio/lan", false, "not a list of host names"},
      {18, "rigctld", false, "HOST:PORT"},
      {18, "serial COM1", false, "rigctld HOST:PORT, flrig [HOST:PORT] or udp [PORT]"},
      {19, "12k", false, "not a whole number of hertz"},
      {21, "sideways", false, ""},
      {22, "100", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(keys[c.field] + " = " + c.value);
    const std::string why = CheckDialogValue(fields[c.field], c.value);
    EXPECT_EQ(c.taken, why.empty()) << why;
    EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    // The dialog and the file agree: the reader's own reason, less the key and value it names.
    std::string reader;
    const std::string section = fields[c.field].group.substr(1, fields[c.field].group.size() - 2);
    if (!c.value.empty() && !c.taken) {
      EXPECT_FALSE(CheckSettingsValue(section, fields[c.field].label, c.value, &reader));
      EXPECT_NE(std::string::npos, reader.find(why)) << reader;
    }
  }
  // An empty optional field leaves its line out of the text; a wrong one is a mistake of the text.
  values[4] = "";
  EXPECT_NE(std::string::npos, DialogText(fields, values)
                                   .find("[rigctld]\r\nenabled = yes\r\nlisten = 0.0.0.0\r\n"
                                         "port = 4532\r\nread-only = yes\r\n"));
  values[3] = "70000";
  EXPECT_FALSE(SettingsMistakes(ParseSettings(DialogText(fields, values))).empty());
}

class HubFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = testing_support::MakeOwnTempDirectory("kvt_hub_test_"); }
  static void TearDownTestSuite() { testing_support::RemoveOwnTempDirectory(dir_); }
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Folder() const { return dir_.string() + "/"; }
  static std::filesystem::path dir_;
};
std::filesystem::path HubFiles::dir_;

// A file that is there and cannot be taken stops every bridge and says why, at once: never the
// defaults in its place, never a wait on what is under the name.
TEST_F(HubFiles, AFileThatCannotBeReadStopsEveryBridgeAtOnceAndAMissingOneIsSaid) {
  Settings settings;
  EXPECT_EQ(FileState::Missing, LoadSettings(Folder() + "none.ini", &settings));
  EXPECT_EQ(FileState::Missing, LoadSettings(Folder() + "no-folder/kvt-hub.ini", &settings));
  std::ofstream(Folder() + "long.ini") << std::string(kMaxSettingsBytes + 1, ';');
  std::filesystem::create_directory(dir_ / "folder.ini");
  struct Case {
    std::string name;
    const char* named;
  };
  std::vector<Case> cases = {{"long.ini", "longer than 65536 bytes"},
                             {"folder.ini", "not a plain file (a folder)"}};
  if (platform::MakeFifoForTesting(Folder() + "fifo.ini")) {
    cases.push_back({"fifo.ini", "not a plain file (a FIFO)"});
  } else {
    std::printf("no FIFO case: this system makes none (the end-to-end test gives Wine one)\n");
  }
  std::error_code error;
  std::filesystem::create_symlink("loop.ini", dir_ / "loop.ini", error);
  if (!error) {
    cases.push_back({"loop.ini", "cannot be read ("});
  } else {
    std::printf("no looping link case: this system makes no symbolic link\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings = ParseSettings("[rigctld]\nlisten = 0.0.0.0\n");
    ASSERT_EQ(FileState::Refused, LoadSettings(Folder() + c.name, &settings));
    ASSERT_EQ(1u, settings.fatal.size());
    EXPECT_EQ(0u, settings.fatal[0].find(Folder() + c.name + ": " + c.named)) << settings.fatal[0];
    EXPECT_NE(std::string::npos, settings.fatal[0].find("every bridge and the follower stay"));
    EXPECT_EQ("127.0.0.1", settings.Bridge(BridgeKind::Rigctld).listen);
  }
}

TEST_F(HubFiles, SavingMakesTheFolderWhereItIsMissing) {
  const std::string path = Folder() + "new/deeper/kvt-hub.ini";
  std::string error;
  ASSERT_TRUE(SaveSettings(path, DefaultSettings(), &error)) << error;
  Settings settings;
  ASSERT_EQ(FileState::Read, LoadSettings(path, &settings));
  EXPECT_EQ(FormatSettings(DefaultSettings()), FormatSettings(settings));
  std::ofstream(Folder() + "plain") << "x";
  EXPECT_FALSE(SaveSettings(Folder() + "plain/kvt-hub.ini", DefaultSettings(), &error));
  EXPECT_NE(std::string::npos, error.find("the folder cannot be made")) << error;
}

// The look at the file: a change is taken once two looks in a row saw the same text; what Read
// took is never a change, nor is a file written again with the same text.
TEST_F(HubFiles, TheWatchTakesAChangeOnceTheFileHoldsStill) {
  const std::string path = Folder() + "watched.ini";
  HubLog log(false);
  SettingsWatch watch(path);
  EXPECT_TRUE(watch.Read(log).fatal.empty());  // written with the defaults
  const std::string first = FormatSettings(DefaultSettings());
  EXPECT_FALSE(watch.Changed());
  std::ofstream(path, std::ios::binary) << first;  // the same text again
  EXPECT_FALSE(watch.Changed());
  EXPECT_FALSE(watch.Changed());
  std::ofstream(path, std::ios::binary) << "[rigctld]\nport = 46";  // caught half-written
  EXPECT_FALSE(watch.Changed());
  std::ofstream(path, std::ios::binary) << "[rigctld]\nport = 4600\n";
  EXPECT_FALSE(watch.Changed());
  EXPECT_TRUE(watch.Changed());
  EXPECT_TRUE(watch.Changed());  // until it is read
  EXPECT_EQ(4600, watch.Read(log).Bridge(BridgeKind::Rigctld).port);
  EXPECT_FALSE(watch.Changed());
  std::filesystem::remove(path);  // gone: a change, which Read answers with the defaults again
  EXPECT_FALSE(watch.Changed());
  EXPECT_TRUE(watch.Changed());
  EXPECT_EQ(4532, watch.Read(log).Bridge(BridgeKind::Rigctld).port);
  EXPECT_FALSE(watch.Changed());
}

TEST_F(HubFiles, TheLogRotatesWithinItsBoundAndKeepsItsCount) {
  HubLog log(false);
  ASSERT_TRUE(log.OpenFile(Folder(), 1000, 3));
  for (int i = 0; i < 100; ++i) log.Line("line " + std::to_string(i) + std::string(40, '.'));
  log.Line(std::string(10000, 'y'));  // cut to kLogLineBound
  for (size_t n = 0; n < 3; ++n) {
    const std::filesystem::path file = dir_ / LogFileName(n);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_LE(std::filesystem::file_size(file), 1000u) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / LogFileName(3)));
  const std::vector<std::string> last = log.Last(2);
  ASSERT_EQ(2u, last.size());
  EXPECT_NE(std::string::npos, last[0].find("line 99"));
  EXPECT_EQ(std::string(kLogLineBound, 'y'), last[1].substr(last[1].size() - kLogLineBound));
}

// Two free loopback ports for the socket bridges; the web bridge stays off here.
uint16_t FreePort(uint16_t first) {
  uint16_t port = 0;
  const platform::SocketHandle s =
      testing_support::ListenOnFreeLoopbackPort(first, first + 200, &port);
  platform::CloseSocket(s);
  return port;
}

class HubBridges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::NetStartup());
    ASSERT_TRUE(fake_.Start());
    fake_.Set("FREQ", "9650000");
    settings_ = DefaultSettings();
    settings_.kvtPort = fake_.Port();
    // Each test its own ports, by its line in this file: ctest runs the tests at once, and a port
    // found free could be taken by another test's hub before this one binds it.
    base_ = static_cast<uint16_t>(
        20000 + 20 * ::testing::UnitTest::GetInstance()->current_test_info()->line());
    settings_.Bridge(BridgeKind::Rigctld).port = FreePort(base_);
    settings_.Bridge(BridgeKind::Cat).port = FreePort(base_ + 5);
    settings_.Bridge(BridgeKind::Web).enabled = false;
  }
  void TearDown() override {
    fake_.Stop();
    platform::NetCleanup();
  }
  const BridgeStatus& Of(const HubStatus& status, BridgeKind kind) {
    return status.bridges[static_cast<size_t>(kind)];
  }

  FakeKvtBridge fake_;
  uint16_t base_ = 0;
  Settings settings_;
  HubLog log_{false};
};

TEST_F(HubBridges, StatusListsEachClientWithItsAddressAndLastCommand) {
  Hub hub(settings_, log_);
  ASSERT_EQ(2, hub.Start());
  TcpClient rig(settings_.Bridge(BridgeKind::Rigctld).port);
  TcpClient cat(settings_.Bridge(BridgeKind::Cat).port);
  EXPECT_EQ("9650000\n", rig.Ask("f"));
  cat.Send("FA;");
  EXPECT_EQ("FA00009650000;", cat.Read(14));
  const HubStatus status = hub.Status();
  EXPECT_EQ(Health::Well, status.health);
  EXPECT_TRUE(status.receiver.connected);
  ASSERT_EQ(1u, Of(status, BridgeKind::Rigctld).clients.size());
  EXPECT_EQ(0x7F000001u, Of(status, BridgeKind::Rigctld).clients[0].address);
  EXPECT_EQ("f", Of(status, BridgeKind::Rigctld).clients[0].lastCommand);
  ASSERT_EQ(1u, Of(status, BridgeKind::Cat).clients.size());
  EXPECT_EQ("FA;", Of(status, BridgeKind::Cat).clients[0].lastCommand);
  EXPECT_FALSE(Of(status, BridgeKind::Web).running);
  EXPECT_EQ(1, fake_.Connections());  // two bridges, one KVTBridge client

  rig.Close();
  EXPECT_TRUE(Eventually([&] { return Of(hub.Status(), BridgeKind::Rigctld).clients.empty(); }));
  EXPECT_TRUE(hub.Stop());
  EXPECT_TRUE(cat.WaitForEnd());  // every client closed at the stop
  EXPECT_FALSE(testing_support::SomethingListens(settings_.Bridge(BridgeKind::Cat).port));
}

TEST_F(HubBridges, TheHealthSaysWhetherKvtBridgeAnswersAndWhetherABridgeFailed) {
  Hub hub(settings_, log_);
  ASSERT_EQ(2, hub.Start());
  EXPECT_TRUE(Eventually([&] { return hub.Status().health == Health::Well; }));
  fake_.Stop();
  EXPECT_TRUE(Eventually([&] { return hub.Status().health == Health::ReceiverUnreachable; }));
  // Windows keeps the port from a new listener for a moment while the old connections close.
  ASSERT_TRUE(Eventually([&] { return fake_.Start(settings_.kvtPort); }));
  EXPECT_TRUE(Eventually([&] { return hub.Status().health == Health::Well; }));

  // Its port taken while the bridge is stopped: it cannot start again, and says so.
  const uint16_t catPort = settings_.Bridge(BridgeKind::Cat).port;
  hub.StopBridge(BridgeKind::Cat);
  EXPECT_FALSE(Of(hub.Status(), BridgeKind::Cat).running);
  EXPECT_EQ(Health::Well, hub.Status().health);  // stopped on purpose is no failure
  uint16_t taken = 0;
  const platform::SocketHandle holder =
      testing_support::ListenOnFreeLoopbackPort(catPort, catPort + 1, &taken);
  ASSERT_EQ(catPort, taken);
  EXPECT_FALSE(hub.StartBridge(BridgeKind::Cat));
  HubStatus status = hub.Status();
  EXPECT_EQ(Health::BridgeFailed, status.health);
  EXPECT_NE(std::string::npos, Of(status, BridgeKind::Cat).problem.find("cannot listen"));
  platform::CloseSocket(holder);
  EXPECT_TRUE(hub.StartBridge(BridgeKind::Cat));
  EXPECT_EQ(Health::Well, hub.Status().health);
  TcpClient cat(catPort);
  cat.Send("FA;");
  EXPECT_EQ("FA00009650000;", cat.Read(14));
}

TEST_F(HubBridges, TheFollowerSharesTheFeedAndTheMenuStopsAndStartsIt) {
  // A logger's radio broadcast as the transceiver: the test can send it.
  const uint16_t udpPort = FreePort(base_ + 10);
  settings_.follow.enabled = true;
  std::string why;
  ASSERT_TRUE(kvtfollow::ParseSourceAddress(kvtfollow::SourceKind::Udp, std::to_string(udpPort),
                                            &settings_.follow.job, &why));
  Hub hub(settings_, log_);
  ASSERT_EQ(2, hub.Start());
  FollowStatus follow = hub.Status().follow;
  EXPECT_TRUE(follow.enabled);
  EXPECT_TRUE(follow.running);
  EXPECT_EQ("the radio information on UDP port " + std::to_string(udpPort), follow.source);
  EXPECT_EQ(0u, follow.last.find("the receiver follows the radio information")) << follow.last;

  const platform::SocketHandle logger = platform::OpenUdpSocket(0x7F000001u, 0);
  ASSERT_NE(platform::kInvalidSocket, logger);
  const auto tell = [&](const char* tens) {
    const std::string packet = std::string("<?xml version=\"1.0\"?><RadioInfo><Freq>") + tens +
                               "</Freq><Mode>USB</Mode></RadioInfo>";
    return platform::SendDatagram(logger, 0x7F000001u, udpPort, packet.data(),
                                  static_cast<int>(packet.size()));
  };
  ASSERT_TRUE(tell("710000"));
  EXPECT_TRUE(Eventually([&] { return fake_.Get("FREQ") == "7100000"; }));
  // The bridges see what the follower set, through the same feed.
  TcpClient rig(settings_.Bridge(BridgeKind::Rigctld).port);
  EXPECT_TRUE(Eventually([&] { return rig.Ask("f") == "7100000\n"; }));
  EXPECT_EQ(1, fake_.Connections());  // the bridges and the follower: one KVTBridge client

  hub.StopFollow();
  follow = hub.Status().follow;
  EXPECT_FALSE(follow.running);
  EXPECT_FALSE(follow.enabled);
  // Its port taken meanwhile by another program: it cannot start again and says why, and the
  // bridges serve on.
  const platform::SocketHandle holder = platform::OpenUdpSocket(0x7F000001u, udpPort);
  ASSERT_NE(platform::kInvalidSocket, holder);
  EXPECT_FALSE(hub.StartFollow());
  follow = hub.Status().follow;
  EXPECT_FALSE(follow.running);
  EXPECT_EQ(0u, follow.last.find("not started: the radio information on UDP port")) << follow.last;
  EXPECT_EQ("7100000\n", rig.Ask("f"));
  platform::CloseSocket(holder);
  ASSERT_TRUE(hub.StartFollow());
  ASSERT_TRUE(tell("1407400"));
  EXPECT_TRUE(Eventually([&] { return fake_.Get("FREQ") == "14074000"; }));
  EXPECT_TRUE(hub.Stop());
  EXPECT_FALSE(hub.Status().follow.running);
  platform::CloseSocket(logger);
}

// A client program on this computer is named in the status by its program and process, from the
// system's table of connections.
TEST_F(HubBridges, AClientOnThisComputerIsNamedByItsProgram) {
  Hub hub(settings_, log_);
  ASSERT_EQ(2, hub.Start());
  const uint16_t port = settings_.Bridge(BridgeKind::Rigctld).port;
  platform::ChildProcess child = platform::StartChildProcess(
      {platform::ExecutableDirectory() + CLIENT_FILE, std::to_string(port), "f"});
  ASSERT_NE(0u, child.process);
  // It prints once answered: it is named before it is served, so the lookup is done by then.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && platform::ReadChildOutput(child, &c, 1) == 1)
    line += c;
  unsigned pid = 0;
  ASSERT_EQ(1, std::sscanf(line.c_str(), "pid %u", &pid)) << line;
  const std::vector<kvtserver::ClientInfo> clients = Of(hub.Status(), BridgeKind::Rigctld).clients;
  platform::CloseChildInput(child);
  int exitCode = -1;
  EXPECT_TRUE(platform::WaitChildProcess(child, 60000, &exitCode));
  platform::CloseChildOutput(child);
  ASSERT_EQ(1u, clients.size());
  const kvtserver::ClientInfo& named = clients[0];
  EXPECT_EQ(0x7F000001u, named.address);
  EXPECT_EQ("f", named.lastCommand);
  EXPECT_EQ(CLIENT_FILE, named.program);
  EXPECT_EQ(pid, named.processId);
}

TEST_F(HubBridges, AFollowerWithWrongSettingsStaysStoppedAndTheBridgesRun) {
  settings_ = ParseSettings("[kvtbridge]\naddress = 127.0.0.1:" + std::to_string(fake_.Port()) +
                            "\n[rigctld]\nport = " + std::to_string(FreePort(base_)) +
                            "\n[cat]\nenabled = no\n[web]\nenabled = no\n"
                            "[follow]\nenabled = yes\nsource = rigctld 127.0.0.1:4534\n"
                            "offset = 12k\n");
  Hub hub(settings_, log_);
  ASSERT_EQ(1, hub.Start());
  const FollowStatus follow = hub.Status().follow;
  EXPECT_TRUE(follow.enabled);
  EXPECT_FALSE(follow.running);
  EXPECT_NE(std::string::npos, follow.last.find("line 12: [follow] offset = 12k")) << follow.last;
  EXPECT_FALSE(hub.StartFollow());
  bool logged = false;
  for (const std::string& line : log_.Last(kLogLinesKept))
    logged = logged || line.find("follow: not started: settings line 12") != std::string::npos;
  EXPECT_TRUE(logged);
  TcpClient rig(settings_.Bridge(BridgeKind::Rigctld).port);
  EXPECT_EQ("9650000\n", rig.Ask("f"));
}

// New settings while clients are connected: the bridge whose port changed moves, the other's
// client stays connected and served; a mistake stops only its bridge, a file that cannot be read
// stops every bridge, and mending it starts them again.
TEST_F(HubBridges, ApplyMovesOnlyTheChangedBridgeAndKeepsTheOthersClients) {
  Hub hub(settings_, log_);
  ASSERT_EQ(2, hub.Start());
  const uint16_t oldPort = settings_.Bridge(BridgeKind::Rigctld).port;
  TcpClient cat(settings_.Bridge(BridgeKind::Cat).port);
  cat.Send("FA;");
  ASSERT_EQ("FA00009650000;", cat.Read(14));

  Settings next = settings_;
  next.Bridge(BridgeKind::Rigctld).port = FreePort(base_ + 10);
  const ReloadPlan plan = hub.Apply(next);
  EXPECT_EQ(std::vector<BridgeKind>{BridgeKind::Rigctld}, plan.bridges);
  EXPECT_FALSE(testing_support::SomethingListens(oldPort));
  TcpClient rig(next.Bridge(BridgeKind::Rigctld).port);
  EXPECT_EQ("9650000\n", rig.Ask("f"));
  cat.Send("FA;");
  EXPECT_EQ("FA00009650000;", cat.Read(14));  // the same connection, still served
  EXPECT_EQ(next.Bridge(BridgeKind::Rigctld).port,
            hub.CurrentSettings().Bridge(BridgeKind::Rigctld).port);
  EXPECT_EQ(Health::Well, hub.Status().health);

  // The same settings again restart nothing.
  EXPECT_TRUE(hub.Apply(next).Empty());
  EXPECT_EQ("9650000\n", rig.Ask("f"));

  // A mistake in [cat]: only that bridge stops, and says why.
  Settings wrong = next;
  wrong.Bridge(BridgeKind::Cat).problems.push_back("settings line 9: [cat] alow = 10.0.0.1");
  hub.Apply(wrong);
  EXPECT_TRUE(cat.WaitForEnd());
  HubStatus status = hub.Status();
  EXPECT_FALSE(Of(status, BridgeKind::Cat).running);
  EXPECT_EQ("settings line 9: [cat] alow = 10.0.0.1", Of(status, BridgeKind::Cat).problem);
  EXPECT_EQ(Health::BridgeFailed, status.health);
  EXPECT_EQ("9650000\n", rig.Ask("f"));

  // A file that cannot be read stops them all; mended, they all run again on one feed.
  Settings refused = DefaultSettings();
  refused.fatal.push_back("kvt-hub.ini: cannot be read");
  EXPECT_TRUE(hub.Apply(refused).everything);
  EXPECT_TRUE(rig.WaitForEnd());
  status = hub.Status();
  for (const BridgeKind kind : {BridgeKind::Rigctld, BridgeKind::Cat, BridgeKind::Web})
    EXPECT_FALSE(Of(status, kind).running);
  EXPECT_EQ("kvt-hub.ini: cannot be read", Of(status, BridgeKind::Rigctld).problem);
  EXPECT_FALSE(hub.StartBridge(BridgeKind::Rigctld));  // nor can the menu start one
  EXPECT_TRUE(hub.Apply(next).everything);
  status = hub.Status();
  EXPECT_TRUE(Of(status, BridgeKind::Rigctld).running);
  EXPECT_TRUE(Of(status, BridgeKind::Cat).running);
  TcpClient again(next.Bridge(BridgeKind::Cat).port);
  again.Send("FA;");
  EXPECT_EQ("FA00009650000;", again.Read(14));
  EXPECT_EQ(2, fake_.Connections());  // the first feed's, and the new start's one
  EXPECT_TRUE(hub.Stop());
}

TEST(HubTray, TooltipAndStatusNameTheReceiverTheClientsAndWhatFailed) {
  HubStatus status;
  status.receiver.connected = true;
  status.receiver.receiver = "G33DDC";
  status.receiver.frequency = 9650000;
  status.receiver.mode = "AM";
  BridgeStatus rig{BridgeKind::Rigctld, "127.0.0.1:4532", true, "", {}};
  rig.clients.push_back(kvtserver::ClientInfo{0xC0A80114u, 0, "\\get_freq", "", 0});
  rig.clients.push_back(kvtserver::ClientInfo{0x7F000001u, 0, "", "rigctl", 4321});
  BridgeStatus cat{
      BridgeKind::Cat, "127.0.0.1:21686", false, "cannot listen on 127.0.0.1:21686", {}};
  BridgeStatus web{BridgeKind::Web, "127.0.0.1:8073", false, "", {}};
  status.bridges = {rig, cat, web};
  status.follow.enabled = true;
  EXPECT_EQ(
      "G33DDC 9.650000 MHz AM\nrigctld 2: 192.168.1.20, rigctl\ncat failed\nweb stopped\n"
      "follow failed",
      TooltipText(status));
  // The window's parts as the status window's probe reads them: each title, then its lines.
  std::string text;
  for (const platform::TrayStatusSection& part :
       StatusSections(status, "10.0.0.2:2000", {"first", "last"})) {
    text += part.title + "\n";
    for (const std::string& line : part.lines) text += line + "\n";
    text += "\n";
  }
  // The clients in columns: the longest program and address set their widths.
  for (const char* line :
       {"KVTBridge at 10.0.0.2:2000: answers\nReceiver: G33DDC 9.650000 MHz AM\n",
        "rigctld bridge, 127.0.0.1:4532: 2 clients\n"
        "Program            Address       Since     Last command\n"
        "-                  192.168.1.20  ",
        "  \\get_freq\nrigctl (pid 4321)  127.0.0.1     ", "  -\n\n",
        "cat bridge, 127.0.0.1:21686: not running\ncannot listen on 127.0.0.1:21686\n",
        "web bridge, 127.0.0.1:8073: stopped\nstopped from the menu",
        "kvt-follow: not running\n-\n", "Log\nfirst\nlast\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
  }

  status.receiver = kvtclient::ReceiverState();
  status.follow.running = true;
  EXPECT_EQ(
      "KVTBridge does not answer\nrigctld 2: 192.168.1.20, rigctl\ncat failed\nweb stopped\n"
      "follow running",
      TooltipText(status));
  // However many clients and however long the names, the tooltip keeps to the system's bound.
  status.bridges[0].clients.resize(100000);
  status.bridges[1] = status.bridges[0];
  status.bridges[2] = status.bridges[0];
  EXPECT_LE(TooltipText(status).size(), 127u);
  // Too many to name: the counts are kept whole.
  EXPECT_EQ(
      "KVTBridge does not answer\nrigctld 100000\nrigctld 100000\nrigctld 100000\n"
      "follow running",
      TooltipText(status));
}

// The menu tells a bridge that failed from one stopped from the menu, and the follower's state.
TEST(HubTray, TheMenuTellsFailedFromStoppedAndEndsWithHelpAboutAndQuit) {
  HubStatus status;
  status.bridges = {BridgeStatus{BridgeKind::Rigctld, "127.0.0.1:4532", true, "", {}},
                    BridgeStatus{BridgeKind::Cat, "127.0.0.1:21686", false, "cannot listen", {}},
                    BridgeStatus{BridgeKind::Web, "127.0.0.1:8073", false, "", {}}};
  status.follow.enabled = true;
  status.follow.source = "udp 2237";
  std::vector<std::string> shown;
  for (const platform::TrayMenuItem& item : MenuItems(status))
    shown.push_back(item.id == 0 ? "-" : (item.checked ? "[x] " : "") + item.text);
  // In this order, whatever else a menu item added since stands between them.
  const std::vector<std::string> expected = {
      "Show the status",
      "Open the log",
      "-",
      "[x] kvt-rigctld on 127.0.0.1:4532",
      "kvt-cat on 127.0.0.1:21686 (failed: choose to try again)",
      "kvt-web on 127.0.0.1:8073 (stopped)",
      "kvt-follow with udp 2237 (failed)",
      "-",
      "Help",
      "About kvt-hub",
      "Quit"};
  size_t at = 0;
  for (const std::string& item : shown)
    if (at < expected.size() && item == expected[at]) ++at;
  ASSERT_EQ(expected.size(), at) << "not in the menu, or out of order: " << expected[at];
  EXPECT_EQ("Quit", shown.back());
  const auto follower = [&] {
    for (const platform::TrayMenuItem& item : MenuItems(status))
      if (item.text.rfind("kvt-follow", 0) == 0) return item;
    return platform::TrayMenuItem{0, "", false};
  };
  status.follow.enabled = false;
  EXPECT_EQ("kvt-follow with udp 2237 (off)", follower().text);
  status.follow.running = true;
  EXPECT_EQ("kvt-follow with udp 2237", follower().text);
  EXPECT_TRUE(follower().checked);
}

TEST(HubCatChannel, TheStatusNotesTheLastWholeCommandOfWhatCame) {
  struct Case {
    const char* bytes;
    const char* noted;
  };
  // clang-format off
  const Case cases[] = {
      {"FA;", "FA;"},
      {"FA;IF;", "IF;"},
      {"AI0;FA", "AI0;"},  // a command still coming is not noted yet
      {"FA", ""},
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string bytes = c.bytes;
    EXPECT_EQ(c.noted, LastCatCommand(bytes.data(), static_cast<int>(bytes.size()))) << c.bytes;
  }
}

}  // namespace
}  // namespace kvthub
