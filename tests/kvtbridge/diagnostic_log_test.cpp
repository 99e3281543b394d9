// The INIT and DEBUG logs as an outside reader finds them: file names in the temporary directory,
// CR LF lines under the header, the lines each export writes, and the exports working on unchanged
// when no log can be written.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kvtbridge/listener_thread.h"
#include "kvtbridge/plugin_instances.h"
#include "kvtbridge/receiver_state.h"
#include "platform/files.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/kvtbridge/kvt_fixture.h"
#include "tests/support/temp_directory.h"

namespace fs = std::filesystem;
using kvtbridge::Slot;
using testing_support::KvtTest;
using xrs::Word;

namespace {

// Lines() requires exactly this text as the first line of a log and strips it, so the expected
// lists below never contain it.
constexpr char kHeader[] = "Date,Time,Module,Action,Value";
constexpr char kName[] = "KVTBridge for Tessaly";

// The product comes from the ReceiverInfo the fixture builds, so this list fits only a start that
// is given that info. The order matters, since the tests compare whole vectors.
const std::vector<std::string> kStartLines = {
    "xrsPluginStart,Plugin Start,0",
    "xrsPluginStart,Product,G33DDC",
    "xrsPluginStart,New Instance Created,0",
    "xrsPluginStart,Initial Settings Read From Receiver,0",
    "xrsPluginStart,Filter Flags Set,0",
    "xrsPluginStart,Help/About Messages Created,0",
    "xrsPluginStart,License Information Displayed,0",
};
// Ends in a comma because StartLines() appends the thread handle, which differs from run to run.
const char kListenerLine[] = "xrsPluginStart,Telnet Sockets Server Started on Background Thread,";

// Binary mode keeps CR LF as two bytes on every platform, which Lines() depends on. A file that
// cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Joins date and time as the log names do, for example 20200101_000000. Its resolution is one
// second, so two equal stamps around a call mean the file name in between is known.
std::string Stamp(const platform::LocalStamp& stamp) {
  return std::string(stamp.date) + "_" + stamp.time;
}

// Each test writes into a directory of its own, made the process's temporary directory.
class LogTest : public KvtTest {
 protected:
  // The directory exists before a test body runs its first export. TearDown removes it before the
  // fixture's destructor calls xrsPluginDone, so nothing that call might write can be examined
  // here.
  void SetUp() override {
    dir_ = testing_support::MakeOwnTempDirectory("kvt_log_test_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { testing_support::RemoveOwnTempDirectory(dir_); }

  // The iterator gives names in no particular order, so a caller that cares about order has to
  // sort them.
  std::vector<std::string> FileNames() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The one file whose name matches `pattern` (and no other file at all).
  fs::path OnlyFile(const std::string& pattern) const {
    // The check is an EXPECT with a manual return because ASSERT macros cannot be used in a
    // function that returns a value. On a wrong count the caller gets an empty path, and Lines()
    // then reports the absent header as well.
    const std::vector<std::string> names = FileNames();
    EXPECT_EQ(1u, names.size());
    if (names.size() != 1) return fs::path();
    EXPECT_TRUE(std::regex_match(names[0], std::regex(pattern))) << names[0];
    return dir_ / names[0];
  }

  // The file's lines after the header, each without its date and time columns. Fails the test on a
  // line that does not end in CR LF, a stray CR or LF, a bad header or a malformed time stamp.
  static std::vector<std::string> Lines(const fs::path& path) {
    // Works in two passes: the first cuts the bytes at each CR LF, the second checks the header
    // and strips the stamps. A bad line is reported but does not stop the pass, so one run shows
    // every fault.
    const std::string bytes = ReadAll(path);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t end = bytes.find("\r\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated last line: " << bytes.substr(at);
        break;
      }
      std::string line = bytes.substr(at, end - at);
      // Only a CR directly before an LF ends a line, so a lone one stays inside it. The bytes "a",
      // CR, CR, LF, for instance, are cut at the second CR and leave "a" plus a CR, which fails
      // here.
      EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << "stray line break in " << line;
      lines.push_back(line);
      // Skips both bytes of the CR LF. After a proper last line this equals the size and ends the
      // loop.
      at = end + 2;
    }
    if (lines.empty() || lines[0] != kHeader) {
      ADD_FAILURE() << "no header in " << path;
      return {};
    }
    // The stamp columns vary with the clock, so only their shape is checked. The group takes
    // everything after them, commas included: "20200101,000000,Set Mode,5,USB" becomes "Set
    // Mode,5,USB".
    static const std::regex stamped("[0-9]{8},[0-9]{6},(.*)");
    std::vector<std::string> rest;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::smatch match;
      if (!std::regex_match(lines[i], match, stamped)) {
        ADD_FAILURE() << "line without date and time: " << lines[i];
        continue;
      }
      rest.push_back(match[1]);
    }
    return rest;
  }

  // Call it only after Start(), as it asks for the listener's handle at the time of the call. The
  // handle is expected as a signed 32-bit decimal, hence the cast.
  std::vector<std::string> StartLines() const {
    std::vector<std::string> lines = kStartLines;
    lines.push_back(kListenerLine +
                    std::to_string(static_cast<int32_t>(kvtbridge::ListenerThreadHandle())));
    return lines;
  }

  // The parameter of PN_CLOSE shows up in the first line only; the second always ends in 0.
  static std::vector<std::string> CloseLines(int32_t parameter) {
    return {"xrsPluginNotify,PN_CLOSE," + std::to_string(parameter),
            "xrsPluginNotify,Closing the Plugin,0"};
  }

  // The lines between the start's and the close's, after a start, `notify` and a PN_CLOSE.
  template <typename Notifications>
  std::vector<std::string> LinesBetweenStartAndClose(Notifications notify) {
    // Start(7) passes the fixture's default ReceiverInfo, whose number is 0, so the file name ends
    // in DEBUG_0. The close is sent before reading, so the file is examined once the instance is
    // done with it.
    Start(7);
    // Taken while the instance is still open, before the notifications and the close can change
    // anything the handle depends on.
    const std::vector<std::string> start = StartLines();
    notify();
    Notify(7, xrs::PN_CLOSE, 0);
    std::vector<std::string> lines =
        Lines(OnlyFile("KVT_Bridge_Log_[0-9]{8}_[0-9]{6}_DEBUG_0\\.csv"));
    const std::vector<std::string> close = CloseLines(0);
    // Eight start lines and two close lines make ten at least. With fewer, the iterator ranges
    // below would overlap or run outside the vector.
    if (lines.size() < start.size() + close.size()) {
      ADD_FAILURE() << "too few lines: " << lines.size();
      return {};
    }
    EXPECT_EQ(start, std::vector<std::string>(lines.begin(), lines.begin() + start.size()));
    EXPECT_EQ(close, std::vector<std::string>(lines.end() - close.size(), lines.end()));
    // With eleven lines, indexes 0 to 7 are the start, 9 and 10 the close, and index 8 alone is
    // returned.
    return std::vector<std::string>(lines.begin() + start.size(), lines.end() - close.size());
  }

  fs::path dir_;
};

TEST_F(LogTest, DebugLogOfAStartNotificationsAHandOverAndTheClose) {
  // This word becomes the number at the end of the file name, hence DEBUG_3 below.
  info.Word160(3);
  Start(7);
  const std::vector<std::string> start = StartLines();
  // The start's lines are on disk when it returns.
  const fs::path file = OnlyFile("KVT_Bridge_Log_[0-9]{8}_[0-9]{6}_DEBUG_3\\.csv");
  EXPECT_EQ(start, Lines(file));

  Notify(7, xrs::PNR_FREQUENCY, 7100000);
  Notify(7, xrs::PNR_MODE, 4);
  // Leaves no line: this code is not logged itself, and no value is waiting to be handed over yet.
  Notify(7, xrs::CODE_0B00, 12);
  // A code without a name is logged in hexadecimal. The cast turns -5 into a large unsigned Word,
  // and the log must show it as -5 again.
  Notify(7, 0x1234, static_cast<Word>(-5));
  // Pending values leave only once the listener counts as running, so the test sets that state
  // itself instead of waiting for the thread.
  kvtbridge::SetListenerRunning();
  kvtbridge::StorePending(Slot::Frequency, 14000000);
  kvtbridge::StorePending(Slot::Mode, 5);
  // Each notification hands over one slot at most, so this one sends the frequency alone and the
  // mode waits for the next.
  Notify(7, xrs::CODE_0B00, 0);
  // Both effects are logged here, the notification's own line first and then "Set Mode" for the
  // value it handed over.
  Notify(7, xrs::PNR_SLEVELDBM, static_cast<Word>(-73));
  Notify(8, xrs::PNR_VOLUME, 3);  // no such instance: no line
  Notify(7, xrs::PN_CLOSE, 2);

  std::vector<std::string> expected = start;
  const std::vector<std::string> after = {
      "xrsPluginNotify,PNR_FREQUENCY,7100000",
      "xrsPluginNotify,PNR_MODE,LSB",
      "xrsPluginNotify,XRS100.H=1234,-5",
      "Set Frequency,14000000,0",
      "xrsPluginNotify,PNR_SLEVELDBM,-73",
      "Set Mode,5,USB",
      "xrsPluginNotify,PN_CLOSE,2",
      "xrsPluginNotify,Closing the Plugin,0",
  };
  expected.insert(expected.end(), after.begin(), after.end());
  // Reads the same path again, so the later lines must have been appended after those of the
  // start.
  EXPECT_EQ(expected, Lines(file));
  // The pattern accepts any name; the point is that the directory still holds this one file and
  // the close opened no second.
  EXPECT_EQ(file, OnlyFile(".*"));
}

struct NumberCase {
  bool withInfo;
  Word word160;
  std::string expected;
};
// GoogleTest prints a parameter through this operator, which makes a failing case readable instead
// of a dump of bytes.
std::ostream& operator<<(std::ostream& out, const NumberCase& c) {
  return out << (c.withInfo ? "word " : "no ReceiverInfo ") << c.expected;
}
class DebugNameTest : public LogTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(DebugNameTest, NumberIsTheSignedWordAt160OrZeroWithoutReceiverInfo) {
  const NumberCase& c = GetParam();
  // Set even when no info is passed. The last case therefore has 3 in the word but expects 0,
  // which proves the number is not taken from there.
  info.Word160(c.word160);
  Start(7, c.withInfo ? info.data() : nullptr, &filterWord, server.callback());
  Notify(7, xrs::PN_CLOSE, 0);
  const std::vector<std::string> lines =
      Lines(OnlyFile("KVT_Bridge_Log_[0-9]{8}_[0-9]{6}_DEBUG_" + c.expected + "\\.csv"));
  // Guards the index below: the product is the second line of the start.
  ASSERT_LE(2u, lines.size());
  EXPECT_EQ(std::string("xrsPluginStart,Product,") + (c.withInfo ? "G33DDC" : ""), lines[1]);
}

// The two values with the top bit set tell a signed reading from an unsigned one: 0xFFFFFFFF has
// to give -1, not 4294967295.
INSTANTIATE_TEST_SUITE_P(Word160, DebugNameTest,
                         ::testing::Values(NumberCase{true, 0, "0"}, NumberCase{true, 3, "3"},
                                           NumberCase{true, 0xFFFFFFFFu, "-1"},
                                           NumberCase{true, 0x80000000u, "-2147483648"},
                                           NumberCase{false, 3, "0"}));

struct NotificationCase {
  Word message;
  int32_t parameter;
  std::string line;  // empty: none
};
std::ostream& operator<<(std::ostream& out, const NotificationCase& c) {
  return out << std::hex << "0x" << c.message << std::dec << " " << c.parameter;
}
class NotificationLineTest : public LogTest,
                             public ::testing::WithParamInterface<NotificationCase> {};

// The helper already checks the start and close lines, so what remains is exactly what this one
// notification wrote.
TEST_P(NotificationLineTest, WritesItsLine) {
  const NotificationCase& c = GetParam();
  const std::vector<std::string> lines =
      LinesBetweenStartAndClose([&] { Notify(7, c.message, static_cast<Word>(c.parameter)); });
  // An empty expectation becomes an empty vector, not a vector holding one empty string, so a
  // blank line in the log would fail.
  const std::vector<std::string> expected =
      c.line.empty() ? std::vector<std::string>() : std::vector<std::string>{c.line};
  EXPECT_EQ(expected, lines);
}

// Named codes print their name; the others print upper-case hexadecimal without leading zeros, so
// 0x0E09 gives E09. Modes 0 and 20 are the two ends of the named range, and 21 and -1 lie just
// outside it.
INSTANTIATE_TEST_SUITE_P(
    Codes, NotificationLineTest,
    ::testing::Values(NotificationCase{0x0100, 1, "xrsPluginNotify,PN_POWER,1"},
                      NotificationCase{0x0800, 7100000, "xrsPluginNotify,PNR_FREQUENCY,7100000"},
                      NotificationCase{0x0900, 4, "xrsPluginNotify,PNR_MODE,LSB"},
                      NotificationCase{0x0900, 0, "xrsPluginNotify,PNR_MODE,CW"},
                      NotificationCase{0x0900, 20, "xrsPluginNotify,PNR_MODE,UDM"},
                      // No name outside the 21 modes: the number instead.
                      NotificationCase{0x0900, 21, "xrsPluginNotify,PNR_MODE,21"},
                      NotificationCase{0x0900, 25, "xrsPluginNotify,PNR_MODE,25"},
                      NotificationCase{0x0900, -1, "xrsPluginNotify,PNR_MODE,-1"},
                      NotificationCase{0x0B05, -73, "xrsPluginNotify,PNR_SLEVELDBM,-73"},
                      NotificationCase{0x0C01, 2, "xrsPluginNotify,PNR_ATTEN,2"},
                      NotificationCase{0x0D00, 6000, "xrsPluginNotify,PNR_BANDWIDTH,6000"},
                      NotificationCase{0x0D01, 3, "xrsPluginNotify,PNR_AGC,3"},
                      NotificationCase{0x0D03, -500, "xrsPluginNotify,PNR_IFSHIFT,-500"},
                      NotificationCase{0x0E00, 31, "xrsPluginNotify,PNR_VOLUME,31"},
                      NotificationCase{0x0E01, 1, "xrsPluginNotify,PNR_MUTE,1"},
                      NotificationCase{0x1234, -5, "xrsPluginNotify,XRS100.H=1234,-5"},
                      NotificationCase{0x0E09, 7, "xrsPluginNotify,XRS100.H=E09,7"},
                      NotificationCase{0xABCDEF01u, 0, "xrsPluginNotify,XRS100.H=ABCDEF01,0"},
                      NotificationCase{0x0B00, 12, ""}));

struct HandOverCase {
  Slot slot;
  int32_t value;
  std::string line;
};
std::ostream& operator<<(std::ostream& out, const HandOverCase& c) { return out << c.line; }
class HandOverLineTest : public LogTest, public ::testing::WithParamInterface<HandOverCase> {};

// Notification 0x0B00 carries the hand-over because it writes no line of its own, so the "Set"
// line stands alone between start and close.
TEST_P(HandOverLineTest, WritesItsSetLine) {
  const HandOverCase& c = GetParam();
  const std::vector<std::string> lines = LinesBetweenStartAndClose([&] {
    kvtbridge::SetListenerRunning();
    kvtbridge::StorePending(c.slot, c.value);
    Notify(7, xrs::CODE_0B00, 0);
  });
  EXPECT_EQ(std::vector<std::string>{c.line}, lines);
}

// The last column is the mode's name, or its number again when it has none, as with 30. For the
// other slots it is 0.
INSTANTIATE_TEST_SUITE_P(
    Slots, HandOverLineTest,
    ::testing::Values(HandOverCase{Slot::Frequency, 7100000, "Set Frequency,7100000,0"},
                      HandOverCase{Slot::Mode, 5, "Set Mode,5,USB"},
                      HandOverCase{Slot::Mode, 30, "Set Mode,30,30"},
                      HandOverCase{Slot::Volume, 20, "Set Volume,20,0"},
                      HandOverCase{Slot::Mute, 1, "Set Mute,1,0"},
                      HandOverCase{Slot::Bandwidth, 6000, "Set Bandwidth,6000,0"},
                      HandOverCase{Slot::IfShift, -500, "Set IF Shift,-500,0"}));

// The version is given as the text the log should hold, lower-case hexadecimal without prefix, so
// 255 is "ff" and 0x10 is "10". The buffer size is logged in decimal.
std::vector<std::string> InitLines(const std::string& version, const std::string& serverId,
                                   Word cbName) {
  return {"xrsPluginInit,Plugin Init,0",
          "xrsPluginInit,iXRSVer," + version,
          "xrsPluginInit,lpServerId," + serverId,
          "xrsPluginInit,sizeof(lpName),4",
          "xrsPluginInit,cbName," + std::to_string(cbName),
          "xrsPluginInit,WINVER,500",
          "xrsPluginInit,_WIN32_WINNT,500",
          "xrsPluginInit,_WIN32_IE,500",
          std::string("xrsPluginInit,Copying plugin name to buffer,") + kName,
          std::string("xrsPluginInit,Buffer set to,") + kName};
}

// The array size is passed as cbName, so the log has to show 64, the size the caller offered and
// not the length of the name.
TEST_F(LogTest, InitLogRecordsTheCallAndTheName) {
  char buffer[64] = {};
  EXPECT_EQ(1u, xrsPluginInit(255, "XRS Server 4.2", buffer, sizeof buffer));
  EXPECT_STREQ(kName, buffer);
  EXPECT_EQ(InitLines("ff", "XRS Server 4.2", 64),
            Lines(OnlyFile("KVT_Bridge_Log_[0-9]{8}_[0-9]{6}_INIT\\.csv")));
}

TEST_F(LogTest, TwoInitsInOneSecondWriteTheSameFileAnew) {
  // Retried when the second turns between the calls. The calls may span more than two seconds
  // (valgrind on an emulated machine), so every file they left goes, not only the first's and the
  // last's.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const platform::LocalStamp before = platform::LocalDateTime();
    // The name has 21 characters and needs 22 bytes with its terminator, so it fits. The odd size
    // tells this test's cbName line from the 64 used elsewhere.
    char buffer[28];
    // The first call logs longer values than the second. If the file were overwritten without
    // being cut, the end of the longer text would remain and Lines() would return it.
    xrsPluginInit(0x12345678, "a rather longer first server name", buffer, sizeof buffer);
    xrsPluginInit(0x10, "second", buffer, sizeof buffer);
    const platform::LocalStamp after = platform::LocalDateTime();
    // Equal stamps on both sides prove that the two calls used the same second, and so the same
    // file name. Otherwise there may be two files and the attempt says nothing.
    if (Stamp(before) != Stamp(after)) {
      for (const std::string& name : FileNames()) fs::remove(dir_ / name);
      continue;
    }
    const fs::path file = OnlyFile("KVT_Bridge_Log_" + Stamp(before) + "_INIT\\.csv");
    EXPECT_EQ(InitLines("10", "second", 28), Lines(file));
    return;
  }
  FAIL() << "the clock never held still for two calls";
}

// Where no log can be opened, every export still does and returns what it would with one.
class UnwritableLogTest : public LogTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The base class has to go first, since it creates dir_ and makes it the temporary directory
  // that is then replaced.
  void SetUp() override {
    LogTest::SetUp();
    // A regular file where a directory should be: nobody can create files below it, not even root.
    std::ofstream(dir_ / "blocker") << "not a directory";
    // Copied into a std::string so that the comparison below looks at the characters and not at
    // the pointers.
    const std::string which = GetParam();
    if (which == "under a file") {
      platform::SetTempDirectoryForTesting((dir_ / "blocker" / "tmp").string());
    } else {  // a name that does not fit into 4096 bytes
      platform::SetTempDirectoryForTesting((dir_ / std::string(4100, 'd')).string());
    }
  }
};

// Walks through one whole life of the plug-in, from init over start, notifications and hand-over
// to close, and checks return values, stored settings and server calls at each stage.
TEST_P(UnwritableLogTest, ExportsBehaveAsWithTheLog) {
  char buffer[64] = {};
  EXPECT_EQ(1u, xrsPluginInit(255, "server", buffer, sizeof buffer));
  EXPECT_STREQ(kName, buffer);

  // Prepares the answer to the start's frequency query. The value differs from the later
  // notification's, so each check of the setting shows which of the two stored it.
  server.Answer(0x0800, 7000000);
  const Word reference = Start(7);
  EXPECT_NE(0xFFFFFFFFu, reference);
  EXPECT_EQ(xrs::kRemoteControlFilterFlags, filterWord);
  // The start must still put all ten of its queries to the server.
  EXPECT_EQ(10u, server.CallsWithMessage(xrs::XRS_QUERY).size());
  EXPECT_EQ(7000000, kvtbridge::GetSetting(kvtbridge::Setting::Frequency));

  Notify(7, xrs::PNR_FREQUENCY, 7100000);
  Notify(7, 0x1234, static_cast<Word>(-5));
  EXPECT_EQ(7100000, kvtbridge::GetSetting(kvtbridge::Setting::Frequency));
  kvtbridge::SetListenerRunning();
  // With the listener marked as running, the next notification has to send this mode to the
  // server, with the start's reference as its context.
  kvtbridge::StorePending(Slot::Mode, 5);
  EXPECT_EQ(0u, xrsPluginNotify(7, xrs::CODE_0B00, 0, 0, 0));
  ASSERT_EQ(1u, server.CallsWithMessage(xrs::XRS_SET_MODE).size());
  EXPECT_EQ(reference, server.CallsWithMessage(xrs::XRS_SET_MODE)[0].context);

  EXPECT_EQ(0u, xrsPluginNotify(7, xrs::PN_CLOSE, 0, 0, 0));
  EXPECT_EQ(1u, server.CallsWithMessage(xrs::kCloseAcknowledge).size());
  // The close must still remove the instance from the list.
  EXPECT_EQ(nullptr, kvtbridge::FindInstance(7));
  // Only the file made in SetUp is left, so no log was written to this directory instead.
  EXPECT_EQ(std::vector<std::string>{"blocker"}, FileNames());
}

INSTANTIATE_TEST_SUITE_P(TempDirectory, UnwritableLogTest,
                         ::testing::Values("under a file", "name too long"));

// A link planted under the name a log is about to get is not followed, so nobody sharing the
// temporary directory can make the plug-in overwrite another file.
class PlantedLinkTest : public LogTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PlantedLinkTest, IsNotFollowed) {
  if (!platform::LogFilesOwnerOnly()) {
    GTEST_SKIP() << "Windows: the temporary directory is the user's own, nobody else can plant a "
                    "link there, and log files are opened without link or mode guards";
  }
  // The parameter picks which export opens the log and, with it, the suffix of the name to plant.
  const bool init = std::string(GetParam()) == "INIT";
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const platform::LocalStamp before = platform::LocalDateTime();
    // The name holds the second in which the log is opened, so it has to be predicted from the
    // clock just before the call.
    const fs::path link =
        dir_ / ("KVT_Bridge_Log_" + Stamp(before) + (init ? "_INIT.csv" : "_DEBUG_0.csv"));
    fs::create_symlink(victim, link);
    char buffer[64] = {};
    if (init) {
      EXPECT_EQ(1u, xrsPluginInit(1, "server", buffer, sizeof buffer));
      EXPECT_STREQ(kName, buffer);
    } else {
      EXPECT_NE(0xFFFFFFFFu, Start(7));
      Notify(7, xrs::PNR_FREQUENCY, 7100000);
      Notify(7, xrs::PN_CLOSE, 0);
    }
    const platform::LocalStamp after = platform::LocalDateTime();
    if (Stamp(before) != Stamp(after)) {  // the log may have gone under the next second's name
      for (const std::string& name : FileNames()) {
        // The victim stays because the next attempt points a new link at it.
        if (name != "victim.txt") fs::remove(dir_ / name);
      }
      continue;
    }
    // The three checks belong together: the target keeps its content, the link was not replaced by
    // a log, and no third entry appeared under another name.
    EXPECT_EQ("keep", ReadAll(victim));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(2u, FileNames().size());
    return;
  }
  FAIL() << "the clock never held still for one call";
}

INSTANTIATE_TEST_SUITE_P(Logs, PlantedLinkTest, ::testing::Values("INIT", "DEBUG"));

TEST_F(LogTest, LogFilesAreReadableByTheirOwnerOnly) {
  if (!platform::LogFilesOwnerOnly()) {
    GTEST_SKIP() << "Windows: the temporary directory is the user's own, so log files keep the "
                    "directory's default access";
  }
  char buffer[64] = {};
  xrsPluginInit(1, "server", buffer, sizeof buffer);
  Start(7);
  Notify(7, xrs::PN_CLOSE, 0);
  const std::vector<std::string> names = FileNames();
  // One INIT and one DEBUG file. Their suffixes differ, so they stay apart even when both are
  // opened in the same second.
  ASSERT_EQ(2u, names.size());
  for (const std::string& name : names) {
    // The mask leaves the nine permission bits, which must equal 0600 exactly: an extra bit fails
    // the test just as an absent one does.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(dir_ / name).permissions() & fs::perms::all)
        << name;
  }
}

}  // namespace

namespace {

// A FIFO or another user's file planted under a log's name neither blocks the server's thread nor
// receives a line: that log is skipped, the export goes on.
struct PlantedCase {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // True plants a FIFO, false a regular file that is then given to another user.
  bool fifo;
  bool init;
};
std::ostream& operator<<(std::ostream& out, const PlantedCase& c) { return out << c.name; }
class PlantedFileTest : public LogTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedFileTest, IsNeitherWaitedOnNorWritten) {
  const PlantedCase& c = GetParam();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const platform::LocalStamp before = platform::LocalDateTime();
    const fs::path planted =
        dir_ / ("KVT_Bridge_Log_" + Stamp(before) + (c.init ? "_INIT.csv" : "_DEBUG_0.csv"));
    // The content has to be written before the file is given away. A FIFO case creates nothing
    // here, as MakeFifoForTesting makes the entry itself.
    if (!c.fifo) std::ofstream(planted) << "theirs";
    if (c.fifo ? !platform::MakeFifoForTesting(planted.string())
               : !platform::GiveFileAwayForTesting(planted.string())) {
      GTEST_SKIP() << "POSIX only (another user's file needs root): the Windows temporary "
                      "directory is the user's own and holds no FIFOs";
    }
    char buffer[64] = {};
    if (c.init) {
      EXPECT_EQ(1u, xrsPluginInit(1, "server", buffer, sizeof buffer));
      EXPECT_STREQ(kName, buffer);
    } else {
      // The fake server keeps the calls of an earlier attempt of this loop too.
      const size_t acknowledgedBefore = server.CallsWithMessage(xrs::kCloseAcknowledge).size();
      EXPECT_NE(0xFFFFFFFFu, Start(7));
      Notify(7, xrs::PNR_FREQUENCY, 7100000);
      Notify(7, xrs::PN_CLOSE, 0);
      EXPECT_EQ(acknowledgedBefore + 1, server.CallsWithMessage(xrs::kCloseAcknowledge).size());
    }
    const platform::LocalStamp after = platform::LocalDateTime();
    if (Stamp(before) != Stamp(after)) {  // the log may have gone under the next second's name
      // Everything can go, planted file included, because the next attempt plants a new one under
      // the new second's name.
      for (const std::string& name : FileNames()) fs::remove(dir_ / name);
      continue;
    }
    // The planted entry is still there and is the only one, so the log was skipped and not opened
    // under a different name.
    EXPECT_EQ(std::vector<std::string>{planted.filename().string()}, FileNames());
    // The FIFO is not read back: opening one for reading waits for a writer, and the test would
    // hang.
    if (!c.fifo) {
      EXPECT_EQ("theirs", ReadAll(planted));
    }
    return;
  }
  FAIL() << "the clock never held still for one call";
}

INSTANTIATE_TEST_SUITE_P(Logs, PlantedFileTest,
                         ::testing::Values(PlantedCase{"FifoAtTheInitName", true, true},
                                           PlantedCase{"FifoAtTheDebugName", true, false},
                                           PlantedCase{"OthersFileAtTheInitName", false, true},
                                           PlantedCase{"OthersFileAtTheDebugName", false, false}),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) {
                           return std::string(info.param.name);
                         });

// Past its bound the DEBUG log goes on in a new file, header first, and only the newest files of
// its number are kept: nothing between them is lost, and older files of this number (from earlier
// runs too) go, while other numbers' logs and other files stay.
TEST_F(LogTest, DebugLogGoesOnInNewFilesAndKeepsTheNewest) {
  constexpr size_t kBound = 400;
  // Sets a bound of 400 bytes and two files to keep. The setting outlives this test unless it is
  // put back, which happens below before the first ASSERT can leave the function.
  kvtbridge::SetDebugLogBoundsForTesting(kBound, 2);
  // None of these may be deleted: a log of number 1, an INIT log and a file with an unrelated
  // name, although two of them are as old as the files that must go.
  const std::vector<std::string> others = {"KVT_Bridge_Log_20200101_000000_DEBUG_1.csv",
                                           "KVT_Bridge_Log_20200101_000000_INIT.csv", "notes.csv"};
  for (const std::string& name : others) std::ofstream(dir_ / name) << "keep";
  std::ofstream(dir_ / "KVT_Bridge_Log_20200101_000000_DEBUG_0.csv") << "old";
  std::ofstream(dir_ / "KVT_Bridge_Log_20200101_000001_DEBUG_0.csv") << "old";

  Start(7);
  std::vector<std::string> sent = StartLines();
  int value = 0;
  // Four files' worth, each past the bound and then a turn of the clock, so the next line needs a
  // new name.
  for (int file = 0; file < 4; ++file) {
    // Ten notifications per round (0, 40, up to 360). Each line takes at least 49 bytes with stamp
    // and CR LF, so a round writes 490 or more and passes the bound of 400.
    for (size_t bytes = 0; bytes < kBound; bytes += 40) {
      // The value rises with every line, so a lost, repeated or swapped line shows in the final
      // comparison.
      Notify(7, xrs::PNR_FREQUENCY, static_cast<Word>(++value));
      sent.push_back("xrsPluginNotify,PNR_FREQUENCY," + std::to_string(value));
    }
    const std::string second = Stamp(platform::LocalDateTime());
    while (Stamp(platform::LocalDateTime()) == second) platform::SleepMs(20);
  }
  Notify(7, xrs::PN_CLOSE, 0);
  for (const std::string& line : CloseLines(0)) sent.push_back(line);
  kvtbridge::SetDebugLogBoundsForTesting(kvtbridge::kDebugLogBound, kvtbridge::kDebugLogsKept);

  std::vector<std::string> debug;
  for (const std::string& name : FileNames()) {
    if (std::regex_match(name, std::regex("KVT_Bridge_Log_[0-9]{8}_[0-9]{6}_DEBUG_0\\.csv"))) {
      debug.push_back(name);
    }
  }
  // The stamps have a fixed width, so sorting by name also sorts by time, and the lines below are
  // joined in the order they were written.
  std::sort(debug.begin(), debug.end());
  ASSERT_EQ(2u, debug.size());
  // Two kept logs and the three other files make five.
  EXPECT_EQ(2u + others.size(), FileNames().size());
  for (const std::string& name : others) EXPECT_EQ("keep", ReadAll(dir_ / name)) << name;
  std::vector<std::string> kept;
  for (const std::string& name : debug) {
    // Past the bound a file goes on only within the same second.
    EXPECT_GE(2 * kBound, fs::file_size(dir_ / name)) << name;
    // Lines() also demands the header, so every kept file is shown to begin with one.
    for (const std::string& line : Lines(dir_ / name)) kept.push_back(line);
  }
  // Keeps the iterator below from going in front of the first element.
  ASSERT_LE(kept.size(), sent.size());
  // Compares the kept lines with an equally long tail of what was sent, so only the oldest lines
  // may be gone and there is no gap where one file follows the other.
  EXPECT_EQ(std::vector<std::string>(sent.end() - kept.size(), sent.end()), kept)
      << "the kept files hold the last lines, in order, none missing";
}

}  // namespace
