// KVTBridge.ini's parser as a table of texts: what each good one sets, and for each bad one the
// line named and access never wider than 127.0.0.1.
#include "kvtbridge/settings.h"

#include <gtest/gtest.h>

using kvtbridge::Access;
using kvtbridge::ParseSettings;
using kvtbridge::Settings;

namespace {

// Texts go through ParseSettings and the resulting Settings is checked: accepted ones by their
// whole Summary, refused ones by the problem text and then field by field. An empty problem means
// that the text was accepted, while fromFile only tells that there was a text, good or bad. The
// access tests then ask AccessFor about single clients, and the last tests take the path from disk
// through ReadSettingsFile. Addresses are held with the first octet in the highest byte, so
// 0x7F000001 is 127.0.0.1.
constexpr uint32_t kLoopback = 0x7F000001u;
// Built from kPort, so the expected summaries follow the default port if it changes.
const std::string kPortText = std::to_string(kvtbridge::kPort);

// A text that does not parse fails the running test but does not stop it, since gtest's ASSERT
// macros cannot be used in a function that returns a value.
uint32_t Ip(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(kvtbridge::ParseIPv4(text, &address)) << text;
  return address;
}

struct GoodCase {
  const char* name;
  const char* text;
  std::string summary;  // the settings in force, as the INIT log and the About box show them
};

// gtest finds this through argument-dependent lookup and shows the case's name in place of the
// struct's raw bytes, so it has to stay in the namespace of GoodCase.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodSettingsTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodSettingsTest, SetsWhatItSays) {
  const Settings settings = ParseSettings(GetParam().text);
  EXPECT_EQ("", settings.problem);
  // True for the empty text as well: a file that sets nothing still counts as read.
  EXPECT_TRUE(settings.fromFile);
  // The summary also shows the keys that the text leaves out, so a default that moved fails here
  // too.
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

class BadSettingsTest : public ::testing::TestWithParam<BadCase> {};

// Whatever else the file says, a bad line leaves only 127.0.0.1 on the default port.
TEST_P(BadSettingsTest, NamesTheLineAndFallsBackToLoopbackOnly) {
  const Settings settings = ParseSettings(GetParam().text);
  // The whole message is compared, so a change of wording in the parser has to be made in the
  // table too.
  EXPECT_EQ(GetParam().problem, settings.problem);
  // Still true, which tells a refused file from an absent one.
  EXPECT_TRUE(settings.fromFile);
  EXPECT_EQ(kLoopback, settings.listenAddress);
  EXPECT_EQ(kvtbridge::kPort, settings.port);
  EXPECT_TRUE(settings.watch.empty());
  // 5 is the default backlog, the same as in the summary of the empty text.
  EXPECT_EQ(5, settings.backlog);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingsTest,
    ::testing::Values(
        BadCase{"UnknownKey", "listen = 0.0.0.0\nallow_all = yes\n",
                "line 2: unknown key \"allow_all\""},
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
        BadCase{"EmptyList", "watch =\n", "line 1: no address or network given"},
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
  // Stops here if the text is refused, because each row below would then fail for a reason that
  // has nothing to do with access.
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
  // Default settings have no lists, so any address will do here.
  EXPECT_EQ(Access::Steer, Settings().AccessFor(Ip("203.0.113.9")));
  const Settings settings = ParseSettings("watch = 127.0.0.2\n");
  EXPECT_EQ(Access::WatchOnly, settings.AccessFor(Ip("127.0.0.2")));
  EXPECT_EQ(Access::Steer, settings.AccessFor(Ip("127.0.0.3")));
}

// The example the release ships beside the DLL must be a file the plug-in takes as it is.
TEST(SettingsFileTest, TheShippedExampleIsTakenWhole) {
  const Settings settings = kvtbridge::ReadSettingsFile(KVTBRIDGE_INI_EXAMPLE);
  EXPECT_TRUE(settings.fromFile) << KVTBRIDGE_INI_EXAMPLE;
  // A bad line in the example would not make the read fail; it would show only as a problem text
  // and the fallback settings.
  EXPECT_EQ("", settings.problem);
  // This count and the 512 below mirror the example's contents, so an edit to its allow or
  // max_sessions lines has to be repeated here.
  EXPECT_EQ(2u, settings.allow.size());
  EXPECT_EQ(512, settings.maxSessions);
}

TEST(SettingsFileTest, AnAbsentFileChangesNothing) {
  const Settings settings = kvtbridge::ReadSettingsFile("no-such-folder/KVTBridge.ini");
  EXPECT_FALSE(settings.fromFile);
  EXPECT_EQ(0u, settings.listenAddress);
  EXPECT_EQ(kvtbridge::kPort, settings.port);
}

}  // namespace
