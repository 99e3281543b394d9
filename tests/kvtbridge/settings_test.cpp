// KVTBridge.ini's parser as a table of texts: what each good one sets, and for each bad one the
// line named and nobody admitted (the plug-in does not listen).
#include "kvtbridge/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing.h"
#include "tests/support/temp_directory.h"

using kvtbridge::Access;
using kvtbridge::ParseSettings;
using kvtbridge::Settings;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
// Summaries in the table that leave the port alone are built from the constant, so they follow
// kPort if its value changes.
const std::string kPortText = std::to_string(kvtbridge::kPort);

// EXPECT rather than ASSERT, since GoogleTest's fatal assertions need a function that returns
// void. A mistyped address therefore marks the test failed but lets it run on with whatever
// address holds, 0 if nothing was written to it.
uint32_t Ip(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(kvtbridge::ParseIPv4(text, &address)) << text;
  return address;
}

struct GoodCase {
  const char* name;
  const char* text;
  // A std::string, unlike the other two members, because some rows join it together from kPortText
  // at run time.
  std::string summary;  // the settings in force, as the INIT log and the About box show them
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoodCase. Failures then show the case's name instead of a dump of the struct.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodSettingsTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodSettingsTest, SetsWhatItSays) {
  const Settings settings = ParseSettings(GetParam().text);
  EXPECT_EQ("", settings.problem);
  // Holds for the empty text as well: text that was parsed counts as a file, even if it sets
  // nothing.
  EXPECT_TRUE(settings.fromFile);
  // Comparing the whole line also catches a key that disturbs a setting it does not name.
  EXPECT_EQ(GetParam().summary, settings.Summary());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, GoodSettingsTest,
    ::testing::Values(
        GoodCase{"Empty", "",
                 "listen 0.0.0.0:" + kPortText +
                     "; allow everyone; watch none; backlog 5; idle_timeout off"},
        GoodCase{"CommentsAndHeading", "# a comment\r\n; another\r\n\r\n[KVTBridge]\r\n",
                 "listen 0.0.0.0:" + kPortText +
                     "; allow everyone; watch none; backlog 5; idle_timeout off"},
        GoodCase{"EveryKey",
                 "listen = 127.0.0.1\nport = 4000\nallow = 192.168.1.0/24, 10.0.0.7\n"
                 "watch = 192.168.2.0/24\nmax_sessions = 200\nsend_timeout = 30\n"
                 "idle_timeout = 600\nbacklog = 20\n",
                 "listen 127.0.0.1:4000; allow 192.168.1.0/24 10.0.0.7/32; watch 192.168.2.0/24; "
                 "backlog 20; idle_timeout 600 s; max_sessions 200; send_timeout 30 s"},
        GoodCase{"EditorsMarkFirst", "\xEF\xBB\xBF[KVTBridge]\r\nport = 4000\r\n",
                 "listen 0.0.0.0:4000; allow everyone; watch none; backlog 5; idle_timeout off"},
        GoodCase{"RepeatedListsAddUp", "ALLOW=10.0.0.1\n  allow =10.0.0.2 10.0.0.3  \n",
                 "listen 0.0.0.0:" + kPortText +
                     "; allow 10.0.0.1/32 10.0.0.2/32 10.0.0.3/32; watch none; "
                     "backlog 5; idle_timeout off"},
        GoodCase{
            "Bounds", "port = 1\nbacklog = 200\nidle_timeout = 0\nwatch = 0.0.0.0/0\n",
            "listen 0.0.0.0:1; allow everyone; watch 0.0.0.0/0; backlog 200; idle_timeout off"}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  const char* text;
  const char* problem;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// A fixture of its own because a parameterized fixture takes a single parameter type.
class BadSettingsTest : public ::testing::TestWithParam<BadCase> {};

// Whatever else the file says, a bad line admits nobody: what the operator meant is not known.
TEST_P(BadSettingsTest, NamesTheLineAndAdmitsNobody) {
  const Settings settings = ParseSettings(GetParam().text);
  EXPECT_EQ(GetParam().problem, settings.problem);
  EXPECT_TRUE(settings.fromFile);
  for (const char* client : {"127.0.0.1", "10.0.0.1", "192.168.1.20"}) {
    EXPECT_EQ(Access::Refused, settings.AccessFor(Ip(client))) << client;
  }
  // Expected even where listen and port were read correctly before the bad line, as in
  // BadLineAfterWideSettings.
  EXPECT_EQ("not listening", settings.Summary());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingsTest,
    ::testing::Values(
        BadCase{"UnknownKey", "listen = 0.0.0.0\nallow_all = yes\n",
                "line 2: unknown key \"allow_all\""},
        BadCase{"MisspeltAllow", "listen = 0.0.0.0\nalow = 192.168.1.20\n",
                "line 2: unknown key \"alow\""},
        BadCase{"AllowWithoutEquals", "listen = 0.0.0.0\nallow 192.168.1.20\n",
                "line 2: \"allow 192.168.1.20\" is not key = value"},
        BadCase{"AllowWithColon", "listen = 0.0.0.0\nallow: 192.168.1.20\n",
                "line 2: \"allow: 192.168.1.20\" is not key = value"},
        BadCase{"EmptyAllow", "listen = 0.0.0.0\nallow =\n",
                "line 2: no address or network given: name the clients (e.g. 192.168.1.0/24), or "
                "delete the line"},
        BadCase{"ListenTwice", "listen = 127.0.0.1\nport = 4000\nlisten = 0.0.0.0\n",
                "line 3: listen is given again (first on line 1)"},
        BadCase{"PortTwiceInOtherCase", "port = 4000\nPORT = 4001\n",
                "line 2: port is given again (first on line 1)"},
        BadCase{"NoEquals", "# ok\nlisten 0.0.0.0\n",
                "line 2: \"listen 0.0.0.0\" is not key = value"},
        BadCase{"ListenHostName", "listen = localhost\n",
                "line 1: \"localhost\" is not an IPv4 address"},
        BadCase{"ListenOctetTooBig", "listen = 0.0.0.256\n",
                "line 1: \"0.0.0.256\" is not an IPv4 address"},
        BadCase{"ListenThreeParts", "listen = 10.0.1\n",
                "line 1: \"10.0.1\" is not an IPv4 address"},
        BadCase{"ListenTrailingText", "listen = 10.0.0.1 # here\n",
                "line 1: \"10.0.0.1 # here\" is not an IPv4 address"},
        BadCase{"PrefixTooLong", "allow = 10.0.0.0/33\n",
                "line 1: \"10.0.0.0/33\" has no prefix length from 0 to 32 after its /"},
        BadCase{"HostBitsSet", "allow = 192.168.1.5/24\n",
                "line 1: \"192.168.1.5/24\" has bits set beyond its /24; the network is "
                "192.168.1.0/24"},
        BadCase{"OneBadAmongGood", "allow = 10.0.0.1, 10.0.0.x\n",
                "line 1: \"10.0.0.x\" is not an IPv4 address or network"},
        BadCase{"EmptyList", "watch =\n",
                "line 1: no address or network given: name the clients (e.g. 192.168.1.0/24), or "
                "delete the line"},
        BadCase{"PortZero", "port = 0\n",
                "line 1: port takes a whole number from 1 to 65535, not \"0\""},
        BadCase{"PortTooBig", "port = 65536\n",
                "line 1: port takes a whole number from 1 to 65535, not \"65536\""},
        BadCase{"NegativeBacklog", "backlog = -1\n",
                "line 1: backlog takes a whole number from 1 to 200, not \"-1\""},
        BadCase{"IdleWithUnit", "idle_timeout = 10s\n",
                "line 1: idle_timeout takes a whole number from 0 to 86400, not \"10s\""},
        BadCase{"OtherHeading", "[Other]\n", "line 1: \"[Other]\" is not key = value"},
        BadCase{"BadLineAfterWideSettings",
                "listen = 0.0.0.0\nport = 4000\nwatch = 10.0.0.0/8\nx\n",
                "line 4: \"x\" is not key = value"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

struct AccessCase {
  const char* client;
  Access expected;
};

// allow 192.168.1.0/24 and 10.0.0.7, watch 192.168.1.128/25 and 10.0.0.0/8: the most specific
// network decides, and watch wins a tie.
TEST(SettingsAccessTest, TheMostSpecificNetworkDecides) {
  const Settings settings = ParseSettings(
      "allow = 192.168.1.0/24 10.0.0.7 172.16.0.0/16\nwatch = 192.168.1.128/25 10.0.0.0/8 "
      "172.16.0.0/16\n");
  // Fatal, because a rejected text refuses everybody and the table below would only repeat that
  // failure.
  ASSERT_EQ("", settings.problem);
  const AccessCase cases[] = {
      {"192.168.1.1", Access::Steer},    {"192.168.1.200", Access::WatchOnly},
      {"10.0.0.7", Access::Steer},       {"10.9.9.9", Access::WatchOnly},
      {"172.16.3.4", Access::WatchOnly}, {"127.0.0.1", Access::Refused},
      {"192.168.2.1", Access::Refused},
  };
  for (const AccessCase& c : cases) {
    EXPECT_EQ(c.expected, settings.AccessFor(Ip(c.client))) << c.client;
  }
}

TEST(SettingsAccessTest, WithoutAllowEveryoneSteersButTheWatchers) {
  EXPECT_EQ(Access::Steer, Settings().AccessFor(Ip("203.0.113.9")));
  const Settings settings = ParseSettings("watch = 127.0.0.2\n");
  EXPECT_EQ(Access::WatchOnly, settings.AccessFor(Ip("127.0.0.2")));
  EXPECT_EQ(Access::Steer, settings.AccessFor(Ip("127.0.0.3")));
}

// The example the release ships beside the DLL must be a file the plug-in takes as it is.
TEST(SettingsFileTest, TheShippedExampleIsTakenWhole) {
  const Settings settings = kvtbridge::ReadSettingsFile(KVTBRIDGE_INI_EXAMPLE);
  // A wrong path would look like an absent file, which leaves fromFile false; the path is printed
  // to tell the two apart.
  EXPECT_TRUE(settings.fromFile) << KVTBRIDGE_INI_EXAMPLE;
  EXPECT_EQ("", settings.problem);
  // These two values mirror the example's own contents, so editing its allow list or max_sessions
  // means editing them too.
  EXPECT_EQ(2u, settings.allow.size());
  EXPECT_EQ(512, settings.maxSessions);
}

TEST(SettingsFileTest, AnAbsentFileChangesNothing) {
  const Settings settings = kvtbridge::ReadSettingsFile("no-such-folder/KVTBridge.ini");
  EXPECT_FALSE(settings.fromFile);
  EXPECT_EQ(0u, settings.listenAddress);
  EXPECT_EQ(kvtbridge::kPort, settings.port);
}

// A file that is there but cannot be taken admits nobody too, and is refused without waiting on
// it: the plug-in reads it on the server's thread.
TEST(SettingsFileTest, AFileThatCannotBeReadAdmitsNobodyAtOnce) {
  const std::filesystem::path dir = testing_support::MakeOwnTempDirectory("kvt_settings_");
  // Fatal before anything is created: with an empty path the files below would land in the working
  // directory.
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directory(dir / "folder.ini");
  // One byte over 64 KB, all of it a single comment, so nothing but the length can cause the
  // refusal. The temporary stream closes at the end of the statement, which puts the bytes on disk
  // before the read.
  std::ofstream((dir / "long.ini").string()) << std::string(64 * 1024 + 1, '#');
  struct Case {
    std::string name;
    const char* problem;
  };
  std::vector<Case> cases = {{"folder.ini", "is not a plain file (a folder)"},
                             {"long.ini", "is longer than 64 KB"}};
  // Nothing ever opens the writing end, so a reader that simply opened the FIFO would block and
  // hang the test here.
  if (platform::MakeFifoForTesting((dir / "fifo.ini").string())) {
    cases.push_back({"fifo.ini", "is not a plain file (a FIFO)"});
  } else {
    std::printf(
        "no FIFO case: this system makes none (xrs-sim's end-to-end test gives Wine one)\n");
  }
  std::error_code error;
  // A relative target is resolved from the link's own folder, so the link points at itself and can
  // never be followed to a file. The error_code overload reports a system without links instead of
  // throwing.
  std::filesystem::create_symlink("loop.ini", dir / "loop.ini", error);
  if (!error) {
    cases.push_back({"loop.ini", "cannot be read ("});
  } else {
    std::printf("no looping link case: this system makes no symbolic link\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings settings = kvtbridge::ReadSettingsFile((dir / c.name).string());
    EXPECT_TRUE(settings.fromFile);
    // Position 0 means the problem starts with the expected words; what follows, such as the
    // detail after "cannot be read (", is left open.
    EXPECT_EQ(0u, settings.problem.find(c.problem)) << settings.problem;
    EXPECT_EQ(Access::Refused, settings.AccessFor(Ip("127.0.0.1")));
  }
  testing_support::RemoveOwnTempDirectory(dir);
}

}  // namespace
