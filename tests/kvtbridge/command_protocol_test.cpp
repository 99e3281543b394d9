// The command protocol as a client sees it on the wire: GET commands, HELP, ABOUT, QUIT, framing,
// and the replies chosen for values the receiver tables do not cover.
#include <algorithm>

#include "kvtbridge/socket.h"
#include "platform/message_box.h"
#include "tests/kvtbridge/tcp_fixture.h"

using testing_support::Eventually;
using testing_support::kBuildReply;
using testing_support::KvtTcpTest;
using testing_support::TcpClient;

namespace {

// Starts the bridge under one host with a known receiver and connects one client. That client is
// already counted when a test begins, so GET ACTIVE CONNECTIONS answers 1.
class ProtocolTest : public KvtTcpTest {
 protected:
  void SetUp() override {
    // Set before Start, so the names are there from the beginning; GET RECEIVER and GET SERIAL
    // NUMBER return them in the table below.
    info.ProductName("WiNRADiO g33").SerialNumber("SN-0042");
    // Where the box is not a window it is written to standard error: keep what it showed.
    if (!platform::InformationBoxIsModal()) ::testing::internal::CaptureStderr();
    // The capture spans only this call, so shownBox holds what the start wrote and nothing the
    // test prints later.
    Start(kHost);
    if (!platform::InformationBoxIsModal()) shownBox = ::testing::internal::GetCapturedStderr();
    client = Connect();
    ASSERT_TRUE(client->connected());
  }
  std::unique_ptr<TcpClient> client;
  // Stays empty where the box is a real window; there the tests look at aboutTexts instead.
  std::string shownBox;
};

// The name becomes part of the test's name, so it must be unique in the table and made of letters
// and digits only. An empty reply means that the line is ignored.
struct Exchange {
  const char* name;
  std::string sent;
  std::string reply;  // every reply line the sent bytes provoke, in order
};

// gtest finds this by its argument's type and prints the row by its name, instead of dumping
// strings that hold NULs and high bytes.
void PrintTo(const Exchange& row, std::ostream* out) { *out << row.name; }

class CommandTable : public ProtocolTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(CommandTable, RepliesByteForByte) {
  const Exchange& row = GetParam();
  // Silence is checked by the same comparison, as a row whose reply is empty.
  EXPECT_EQ(row.reply, RepliesTo(*client, row.sent, row.reply.size()));
}

using namespace std::string_literals;

// A keyword matches by its beginning: "GET FREQABC" answers as FREQ. Longer keywords therefore
// have to win over shorter ones: "GET IF SHIFT MAXIMUM" gives 4000, while "MAXI" is not the whole
// word and falls back to IF SHIFT with -150. Blanks are skipped before the line but not doubled
// within it. Rows with a NUL need the s suffix, since a plain literal would end at the NUL: one
// inside the keyword spoils it, one after it does not.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandTable,
    ::testing::Values(
        Exchange{"Freq", "GET FREQ\n", "7100000\n"},
        Exchange{"Frequency", "GET FREQUENCY\n", "7100000\n"},
        Exchange{"FreqFollowedByLetters", "GET FREQABC\n", "7100000\n"},
        Exchange{"LowerCase", "get freq\n", "7100000\n"},
        Exchange{"BlanksAndTabsBefore", " \t  GET FREQ\n", "7100000\n"},
        Exchange{"CrLf", "GET FREQ\r\n", "7100000\n"},
        Exchange{"TwoSpacesBetweenWords", "GET  FREQ\n", ""},
        Exchange{"Atten", "GET ATTEN\n", "10\n"},
        Exchange{"Bandwidth", "GET BANDWIDTH\n", "2400\n"},
        Exchange{"IfShiftMaximum", "GET IF SHIFT MAXIMUM\n", "4000\n"},
        Exchange{"IfShiftWithPartOfMaximum", "GET IF SHIFT MAXI\n", "-150\n"},
        Exchange{"IfShift", "GET IF SHIFT\n", "-150\n"}, Exchange{"Mode", "GET MODE\n", "USB\n"},
        Exchange{"Mute", "GET MUTE\n", "0\n"}, Exchange{"Power", "GET POWER\n", "1\n"},
        Exchange{"ReceiverKeepsItsLetters", "get receiver\n", "WiNRADiO g33\n"},
        Exchange{"SerialNumber", "GET SERIAL NUMBER\n", "SN-0042\n"},
        Exchange{"SMeter", "GET SMETER\n", "-73\n"},
        Exchange{"Version", "GET VERSION\n", kBuildReply},
        Exchange{"VolumeMaximum", "GET VOLUME MAXIMUM\n", "31\n"},
        Exchange{"VolumeWithPartOfMaximum", "GET VOLUME MAX\n", "12\n"},
        Exchange{"Volume", "GET VOLUME\n", "12\n"},
        Exchange{"ActiveConnections", "GET ACTIVE CONNECTIONS\n", "1\n"},
        Exchange{"Agc", "GET AGC\n", "MEDIUM\n"}, Exchange{"UnknownLine", "HELLO THERE\n", ""},
        Exchange{"KeywordAlone", "GET\n", ""}, Exchange{"LoneLf", "\n", ""},
        Exchange{"LoneCrLf", "\r\n", ""}, Exchange{"BlanksOnly", " \t \n", ""},
        Exchange{"TwoLinesInOneSegment", "GET MODE\nGET AGC\n", "USB\nMEDIUM\n"},
        Exchange{"NulInsideKeyword", "GET\0FREQ\n"s, ""},
        Exchange{"NulAfterKeyword", "GET FREQ\0junk\n"s, "7100000\n"},
        Exchange{"HighBytes", "\xff\xfe\x80GET FREQ\n", ""},
        Exchange{"IgnoredLinesAround", "NOPE\nGET POWER\nNOPE\n", "1\n"}),
    [](const ::testing::TestParamInfo<Exchange>& info) { return std::string(info.param.name); });

// A last line without LF is still answered when the client then ends its side; the session then
// ends and closes the connection.
TEST_F(ProtocolTest, LastLineWithoutLfIsAnsweredThenTheConnectionCloses) {
  client->Send("GET MODE");
  // Ends only the client's sending side, so the reply can still be read on the other.
  client->ShutdownSend();
  EXPECT_EQ("USB\n", client->ReadLine());
  EXPECT_TRUE(client->WaitForEnd());
  // One socket is left once the session has closed its own: the one that listens. The session ends
  // on its own time, so the count is polled.
  EXPECT_TRUE(Eventually([] { return kvtbridge::SocketCount() == 1; }));
}

// Each row begins with QUIT in some form. "QUITTING NOW" closes too, as keywords match by their
// beginning, and the last row sends a second command behind the QUIT.
class QuitTest : public ProtocolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(QuitTest, ClosesWithoutReplyAndReadsNoFurther) {
  client->Send(GetParam());
  std::string unexpected;
  // Whatever arrives before the connection ends is collected here. For the row with GET FREQ
  // behind the QUIT, an empty string proves that the second line was not answered.
  EXPECT_TRUE(client->WaitForEnd(&unexpected));
  EXPECT_EQ("", unexpected);
  EXPECT_TRUE(Eventually([] { return kvtbridge::SocketCount() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Lines, QuitTest,
                         ::testing::Values("QUIT\n", "quit\r\n", "QUITTING NOW\n",
                                           "QUIT\nGET FREQ\n"));

TEST_F(ProtocolTest, ActiveConnectionsFollowClientsAsTheyComeAndGo) {
  EXPECT_EQ("1\n", client->Ask("GET ACTIVE CONNECTIONS"));
  auto second = Connect();
  EXPECT_EQ("2\n", second->Ask("GET ACTIVE CONNECTIONS"));
  auto third = Connect();
  EXPECT_EQ("3\n", third->Ask("GET ACTIVE CONNECTIONS"));
  // The first client sees the others as well: the count is for the whole bridge, not for one
  // session.
  EXPECT_EQ("3\n", client->Ask("GET ACTIVE CONNECTIONS"));

  second->Close();  // without QUIT
  // The bridge learns of the closed connection only some time after Close, so the question is
  // repeated until the count has dropped.
  EXPECT_TRUE(Eventually([&] { return client->Ask("GET ACTIVE CONNECTIONS") == "2\n"; }));
  third->Ask("QUIT");
  EXPECT_TRUE(Eventually([&] { return client->Ask("GET ACTIVE CONNECTIONS") == "1\n"; }));
}

// The values arrive as unsigned words and are printed as signed 32-bit numbers: 0x80000000 comes
// out as -2147483648 and 0xFFFFFFFF as -1.
TEST_F(ProtocolTest, NumbersFollowNotificationsAndPrintSigned) {
  Notify(kHost, xrs::PNR_FREQUENCY, 0x80000000u);
  Notify(kHost, xrs::PNR_VOLUME, 0xFFFFFFFFu);
  EXPECT_EQ("-2147483648\n", client->Ask("GET FREQ"));
  EXPECT_EQ("-1\n", client->Ask("GET VOLUME"));
}

// A notification, the value it carries and the name expected for it. The value is signed so that a
// row can say -1; the test casts it to the unsigned word that Notify takes.
struct NamedValue {
  xrs::Word message;
  int32_t value;
  const char* command;
  const char* reply;
};

void PrintTo(const NamedValue& row, std::ostream* out) { *out << row.command << " " << row.value; }

class NameTable : public ProtocolTest, public ::testing::WithParamInterface<NamedValue> {};

TEST_P(NameTable, AnswersTheNameOrUnknown) {
  Notify(kHost, GetParam().message, static_cast<xrs::Word>(GetParam().value));
  EXPECT_EQ(std::string(GetParam().reply) + "\n", client->Ask(GetParam().command));
}

// The rows sit on the edges of both tables. Modes run from 0 to 20, so 21 is the first without a
// name; AGC runs from 0 to 5, so 6 is. -1 and 0x7FFFFFFF must give UNKNOWN too, and not be used as
// an index.
INSTANTIATE_TEST_SUITE_P(Values, NameTable,
                         ::testing::Values(NamedValue{xrs::PNR_MODE, 0, "GET MODE", "CW"},
                                           NamedValue{xrs::PNR_MODE, 20, "GET MODE", "UDM"},
                                           NamedValue{xrs::PNR_MODE, 21, "GET MODE", "UNKNOWN"},
                                           NamedValue{xrs::PNR_MODE, -1, "GET MODE", "UNKNOWN"},
                                           NamedValue{xrs::PNR_MODE, 0x7FFFFFFF, "GET MODE",
                                                      "UNKNOWN"},
                                           NamedValue{xrs::PNR_AGC, 0, "GET AGC", "OFF"},
                                           NamedValue{xrs::PNR_AGC, 5, "GET AGC", "VFAST"},
                                           NamedValue{xrs::PNR_AGC, 6, "GET AGC", "UNKNOWN"},
                                           NamedValue{xrs::PNR_AGC, -1, "GET AGC", "UNKNOWN"}));

// ---- HELP and ABOUT ---------------------------------------------------------------------------

const std::string kCommandList =
    "\n\r\n\rThe following commands are supported by this plugin:\n\r\n\r"
    "HELP\n\rQUIT\n\r"
    "----------------------------------------------------------------\n\r"
    "GET ACTIVE CONNECTIONS\n\rGET AGC\n\rGET ATTEN\n\rGET BANDWIDTH\n\rGET FREQ\n\r"
    "GET FREQUENCY\n\rGET IF SHIFT\n\rGET IF SHIFT MAXIMUM\n\rGET MODE\n\rGET MUTE\n\r"
    "GET POWER\n\rGET RECEIVER\n\rGET SERIAL NUMBER\n\rGET SMETER\n\rGET VERSION\n\r"
    "GET VOLUME\n\rGET VOLUME MAXIMUM\n\r"
    "----------------------------------------------------------------\n\r"
    "SET BANDWIDTH [Hz]\n\rSET FREQ [Hz]\n\rSET FREQUENCY [Hz]\n\rSET IF SHIFT [Hz]\n\r"
    "SET MODE [AM,AMS,CW,DSB,FMN,FMW,ISB,LSB,USB,FMM,DSB,DRM,ISB\n\r"
    "         FM3,FM6,AMN,FSK,SAM,DAB,PM,AMSU,AMSL,APCO,UDM]\n\r"
    "SET MUTE [0,1]\n\r"
    "SET VOLUME [0-maximum_volume_level]\n\r";

// Reads a reply of unknown length that ends with `ending`.
std::string ReadUntil(TcpClient& client, const std::string& ending) {
  // Takes one byte at a time so that nothing behind the ending is consumed, and the next command's
  // reply starts clean. The size is tested first, since the subtraction in compare would otherwise
  // wrap around while the text is still short. An empty read ends the loop, and the caller's
  // comparison then fails on the partial text.
  std::string got;
  while (got.size() < ending.size() ||
         got.compare(got.size() - ending.size(), ending.size(), ending) != 0) {
    const std::string byte = client.Read(1);
    if (byte.empty()) break;
    got += byte;
  }
  return got;
}

// Moves on by one character after each find, so overlapping pieces would each count. A line break
// pair cannot overlap itself: "\n\r\n\r" holds exactly two.
size_t Count(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

// The paragraphs before the command list: the product paragraph (two lines), the build line, the
// notices, the bridge paragraph and the firewall paragraph with its one-sentence disclaimer.
void ExpectAboutParagraphs(const std::string& about) {
  // The build line is looked for with its blank line behind it, so a mention of the same text
  // inside a sentence does not match. What stands before it is the product paragraph.
  const size_t build = about.find(std::string(kvtbridge::kBuildLine) + "\n\r\n\r");
  ASSERT_NE(std::string::npos, build);
  const std::string product = about.substr(0, build);
  // Two lines, each closed by its own break, with no blank line between this paragraph and the
  // build line.
  EXPECT_EQ(2u, Count(product, "\n\r"));
  EXPECT_EQ("\n\r", product.substr(product.size() - 2));
  const std::string bridge =
      "\n\r\n\rThis plug-in allows the Korvath to connect to and control the WiNRADiO, thus acting "
      "as a bridge between KVT, Tessaly, and the WiNRADiO.";
  const std::string firewall =
      "\n\r\n\rTCP port 21685 must be open in any software firewalls for this plug-in to function. "
      " ";
  // Searched as one string, so the firewall paragraph has to follow the bridge paragraph directly.
  const size_t tail = about.find(bridge + firewall);
  ASSERT_NE(std::string::npos, tail);
  // The notices are what lies between the end of the build line and the start of the bridge
  // paragraph, including the blank line that opens them.
  const size_t notesAt = build + std::string(kvtbridge::kBuildLine).size();
  const std::string notices = about.substr(notesAt, tail - notesAt);
  EXPECT_EQ(0u, notices.find("\n\r\n\r"));
  EXPECT_NE(std::string::npos, notices.find("XRS"));
  EXPECT_NE(std::string::npos, notices.find("WiNRADiO"));
  // substr(4) drops the opening blank line, which is two pairs of two characters. One single break
  // and one double break leave 1 + 2 = 3 pairs.
  EXPECT_EQ(3u, Count(notices.substr(4), "\n\r")) << notices;  // a single and a double break
  const std::string disclaimer = about.substr(tail + bridge.size() + firewall.size());
  EXPECT_FALSE(disclaimer.empty());
  // The disclaimer runs to the end of the text, so it is one line with no break after it.
  EXPECT_EQ(std::string::npos, disclaimer.find_first_of("\r\n"));
  EXPECT_EQ('.', disclaimer.back());
}

TEST_F(ProtocolTest, HelpIsTheAboutTextThenTheCommandListThenOneLf) {
  client->Send("HELP\n");
  const std::string help = ReadUntil(*client, kCommandList + "\n");
  // Makes sure that the subtraction below cannot wrap around, and that some text stands before the
  // command list.
  ASSERT_GT(help.size(), kCommandList.size() + 1);
  const std::string about = help.substr(0, help.size() - kCommandList.size() - 1);
  EXPECT_EQ(about + kCommandList + "\n", help);
  ExpectAboutParagraphs(about);
  // Line breaks are LF CR pairs only: split at LF, every line after the first starts with CR.
  EXPECT_EQ(Count(help, "\n") - 1, Count(help, "\n\r"));
  EXPECT_EQ(Count(help, "\r"), Count(help, "\n\r"));
  // The About box shows the same paragraphs, under its caption.
  if (platform::InformationBoxIsModal()) {
    // Only the start in SetUp has shown a box so far.
    ASSERT_EQ(1u, aboutTexts.size());
    EXPECT_EQ(about, aboutTexts[0]);
  } else {
    EXPECT_EQ("[" + std::string(kvtbridge::kAboutCaption) + "]\n" + about + "\n", shownBox);
  }
  // HELP followed by other words is still HELP.
  client->Send("HELP ME PLEASE\n");
  EXPECT_EQ(help, ReadUntil(*client, kCommandList + "\n"));
}

TEST_F(ProtocolTest, AboutIsHelpOnOneLineWithSlashNSlashR) {
  client->Send("HELP\n");
  const std::string help = ReadUntil(*client, kCommandList + "\n");
  client->Send("about\n");
  const std::string about = client->ReadLine();
  std::string expected = help.substr(0, help.size() - 1);
  // Counted before the replacement, because the pairs are gone afterwards.
  const size_t pairs = Count(expected, "\n\r");
  // Searching from the beginning each time still comes to an end, as the replacement holds neither
  // LF nor CR.
  for (size_t at = expected.find("\n\r"); at != std::string::npos; at = expected.find("\n\r")) {
    expected.replace(at, 2, "/n/r");
  }
  EXPECT_EQ(expected + "\n", about);
  // The help text without its last LF, plus two characters for each pair, which grows from two to
  // four, plus the LF that ends the line.
  EXPECT_EQ(help.size() - 1 + 2 * pairs + 1, about.size());
  EXPECT_EQ(std::string::npos, about.find('\r'));
  EXPECT_EQ(about.size() - 1, about.find('\n'));
  // "SET VOLUME [0-maximum_volume_level]" has 35 characters, "/n/r" adds 4 and the LF one more:
  // 40.
  EXPECT_EQ("SET VOLUME [0-maximum_volume_level]/n/r\n", about.substr(about.size() - 40));
}

TEST_F(ProtocolTest, ASecondStartShowsTheBoxAgainAndLeavesHelpAlone) {
  client->Send("HELP\n");
  const std::string help = ReadUntil(*client, kCommandList + "\n");
  // A second host starts while the first client stays connected, and the same client then asks
  // again.
  Start(kHost + 1);
  client->Send("HELP\n");
  const std::string again = ReadUntil(*client, kCommandList + "\n");
  EXPECT_EQ(help, again);
  // Looks for the command with its break to show that the list was not appended a second time.
  EXPECT_EQ(1u, Count(again, "GET ACTIVE CONNECTIONS\n\r"));
  if (platform::InformationBoxIsModal()) {
    ASSERT_EQ(2u, aboutTexts.size());
    EXPECT_EQ(aboutTexts[0], aboutTexts[1]);
  }
}

}  // namespace
