// SET commands over TCP: the reply the client gets and the request the server receives at the
// following notifications.
#include "tests/kvtbridge/tcp_fixture.h"

using testing_support::KvtTcpTest;
using testing_support::TcpClient;
using xrs::Word;

namespace {

using Sent = std::vector<std::pair<Word, int32_t>>;

// Starts the plug-in and connects one client before each test body. A test that needs other
// receiver details must change info before a start, so MissingDetails replaces SetUp and calls
// StartAndConnect itself.
class SetTest : public KvtTcpTest {
 protected:
  void StartAndConnect() {
    Start(kHost);
    client = Connect();
    ASSERT_TRUE(client->connected());
  }
  void SetUp() override { StartAndConnect(); }
  std::unique_ptr<TcpClient> client;
};

// One row of the table. An empty reply means that the client must hear nothing, and an empty
// handedOver that no request may reach the server. The order of the pairs in handedOver counts.
struct SetCase {
  const char* name;
  std::string line;
  std::string reply;
  Sent handedOver;
};

// GoogleTest finds this overload by argument type and prints the row's name in place of its raw
// bytes.
void PrintTo(const SetCase& row, std::ostream* out) { *out << row.name; }

class SetTable : public SetTest, public ::testing::WithParamInterface<SetCase> {};

// The reply's length tells RepliesTo how much to expect, so a row of three lines waits for all
// three OKs before the notifications collect what was stored. Lines sent as IF shift, volume,
// frequency must come out as frequency, volume, IF shift; two frequencies in a row leave just the
// second.
TEST_P(SetTable, RepliesAndHandsOver) {
  const SetCase& row = GetParam();
  EXPECT_EQ(row.reply, RepliesTo(*client, row.line, row.reply.size()));
  EXPECT_EQ(row.handedOver, HandOverAll());
}

// Limits are in kHz and requests in Hz, with the fraction dropped: 8999 Hz counts as 8 kHz and is
// outside, while 49999999 Hz counts as 49999 kHz and is still inside. A refused frequency is
// answered OK all the same.
constexpr Word kFreq = xrs::XRS_SET_FREQUENCY;
// An unknown word or a bare LF selects AM, value 1. CW is 0, so for this slot zero is a real
// request.
constexpr Word kMode = xrs::XRS_SET_MODE;
constexpr Word kVolume = xrs::XRS_SET_VOLUME;
// 999 marks this slot as empty: storing it sends nothing and also withdraws a 1 that was still
// waiting.
constexpr Word kMute = xrs::XRS_SET_MUTE;
// The empty mark here is 999999. A number too large for 32 bits ends as 2147483647 and is sent.
constexpr Word kBandwidth = xrs::XRS_SET_BANDWIDTH;
constexpr Word kIfShift = xrs::XRS_SET_IFSHIFT;

// The fixture's receiver covers 9 to 49999 kHz and has a volume maximum of 31.
INSTANTIATE_TEST_SUITE_P(
    Lines, SetTable,
    ::testing::Values(
        SetCase{"Freq", "SET FREQ 7050000\n", "OK\n", {{kFreq, 7050000}}},
        SetCase{"Frequency", "SET FREQUENCY 14200000\n", "OK\n", {{kFreq, 14200000}}},
        SetCase{"FrequencyWithoutBlank", "SET FREQUENCY14200000\n", "OK\n", {{kFreq, 14200000}}},
        SetCase{"LowerCaseCrLf", "set freq 7050000\r\n", "OK\n", {{kFreq, 7050000}}},
        SetCase{"FreqLetterBeforeNumberIsZero", "SET FREQX 7000\n", "OK\n", {}},
        SetCase{"RangeMinimumMinusOneHertz", "SET FREQ 8999\n", "OK\n", {}},
        SetCase{"RangeMinimum", "SET FREQ 9000\n", "OK\n", {{kFreq, 9000}}},
        SetCase{"RangeMaximumLastHertz", "SET FREQ 49999999\n", "OK\n", {{kFreq, 49999999}}},
        SetCase{"AboveRange", "SET FREQ 50000000\n", "OK\n", {}},
        SetCase{"NegativeIsHugeUnsigned", "SET FREQ -1\n", "OK\n", {}},
        SetCase{"TwoSpaces", "SET  FREQ 7050000\n", "", {}},
        SetCase{"ModeUsbLowerCase", "set mode usb\n", "OK\n", {{kMode, 5}}},
        SetCase{"ModeSamIsAms", "SET MODE SAM\n", "OK\n", {{kMode, 8}}},
        SetCase{"ModeAms", "SET MODE AMS\n", "OK\n", {{kMode, 8}}},
        SetCase{"ModeAmsu", "SET MODE AMSU\n", "OK\n", {{kMode, 16}}},
        SetCase{"ModeAmsl", "SET MODE AMSL\n", "OK\n", {{kMode, 17}}},
        SetCase{"ModeAmn", "SET MODE AMN\n", "OK\n", {{kMode, 12}}},
        SetCase{"ModeAm", "SET MODE AM\n", "OK\n", {{kMode, 1}}},
        SetCase{"ModeCw", "SET MODE CW\n", "OK\n", {{kMode, 0}}},
        SetCase{"ModeFm6WithoutBlank", "SET MODEFM6\n", "OK\n", {{kMode, 11}}},
        SetCase{"ModeApco", "SET MODE APCO\n", "OK\n", {{kMode, 19}}},
        SetCase{"ModeUdm", "SET MODE UDM\n", "OK\n", {{kMode, 20}}},
        SetCase{"ModeUnknownWordIsAm", "SET MODE WIDE\n", "OK\n", {{kMode, 1}}},
        SetCase{"ModeOnlyLfIsAm", "SET MODE\n", "OK\n", {{kMode, 1}}},
        SetCase{"Volume", "SET VOLUME 20\n", "OK\n", {{kVolume, 20}}},
        SetCase{"VolumeClampedToMaximum", "SET VOLUME 500\n", "OK\n", {{kVolume, 31}}},
        SetCase{"VolumeNegativeUnanswered", "SET VOLUME -5\n", "", {}},
        SetCase{"VolumeOnlyLfIsZero", "SET VOLUME\n", "OK\n", {{kVolume, 0}}},
        SetCase{"VolumeHugeIsClamped", "SET VOLUME 99999999999\n", "OK\n", {{kVolume, 31}}},
        SetCase{"MuteWord", "SET MUTE ON\n", "OK\n", {{kMute, 0}}},
        SetCase{"MuteAnyNumber", "SET MUTE 5\n", "OK\n", {{kMute, 5}}},
        SetCase{"MuteEmptyValueNeverSent", "SET MUTE 999\n", "OK\n", {}},
        SetCase{"MuteEmptyValueWithdraws", "SET MUTE 1\nSET MUTE 999\n", "OK\nOK\n", {}},
        SetCase{"BandwidthNumberPrefix", "SET BANDWIDTH 6k\n", "OK\n", {{kBandwidth, 6}}},
        SetCase{"BandwidthEmptyValueNeverSent", "SET BANDWIDTH 999999\n", "OK\n", {}},
        SetCase{"BandwidthHugeIsLargestInt",
                "SET BANDWIDTH 99999999999\n",
                "OK\n",
                {{kBandwidth, 2147483647}}},
        SetCase{"IfShiftNegative", "SET IF SHIFT -500\n", "OK\n", {{kIfShift, -500}}},
        SetCase{"IfShiftEmptyValueNeverSent", "SET IF SHIFT 999999\n", "OK\n", {}},
        SetCase{"SeveralGoOutInSlotOrder",
                "SET IF SHIFT 250\nSET VOLUME 3\nSET FREQ 14000000\n",
                "OK\nOK\nOK\n",
                {{kFreq, 14000000}, {kVolume, 3}, {kIfShift, 250}}},
        SetCase{"SecondOfTwoWins",
                "SET FREQ 7000000\nSET FREQ 7100000\n",
                "OK\nOK\n",
                {{kFreq, 7100000}}}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// An argument that is empty (a last line without LF) gets no reply and stores nothing.
class LastLineWithoutLf : public SetTest, public ::testing::WithParamInterface<const char*> {};

// Ending the send side delivers the unfinished line while replies can still arrive. Waiting for
// the session to end comes before HandOverAll, so that nothing can be stored after the check.
TEST_P(LastLineWithoutLf, EmptyArgumentIsUnanswered) {
  client->Send(GetParam());
  client->ShutdownSend();
  std::string unexpected;
  EXPECT_TRUE(client->WaitForEnd(&unexpected));
  EXPECT_EQ("", unexpected);
  EXPECT_EQ(Sent{}, HandOverAll());
}

// The second argument is only blanks and a tab, which count as empty. With an LF, the same SET
// MODE would be answered and select AM.
INSTANTIATE_TEST_SUITE_P(Lines, LastLineWithoutLf, ::testing::Values("SET MODE", "SET VOLUME \t "));

TEST_F(SetTest, LastLineWithoutLfWithArgumentIsAnswered) {
  client->Send("SET MODE LSB");
  client->ShutdownSend();
  EXPECT_EQ("OK\n", client->ReadLine());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Sent{{kMode, 4}}), HandOverAll());
}

class PowerOff : public SetTest, public ::testing::WithParamInterface<int32_t> {};

// Runs for 0 and for -1, which becomes a large unsigned Word on its way in. GET POWER must give
// back "-1", so the sign has to survive.
TEST_P(PowerOff, SetLinesAreUnansweredAndStoreNothing) {
  Notify(kHost, xrs::PN_POWER, static_cast<Word>(GetParam()));
  EXPECT_EQ("", RepliesTo(*client,
                          "SET FREQ 7050000\nSET MODE USB\nSET VOLUME 3\nSET MUTE 1\n"
                          "SET BANDWIDTH 6000\nSET IF SHIFT 100\n",
                          0));
  EXPECT_EQ(Sent{}, HandOverAll());
  // GET commands do not depend on power.
  EXPECT_EQ(std::to_string(GetParam()) + "\n", client->Ask("GET POWER"));
}

INSTANTIATE_TEST_SUITE_P(Values, PowerOff, ::testing::Values(0, -1));

// Zero is also the frequency slot's empty mark, so 0 Hz passes the range check and still produces
// no request. 999 Hz counts as 0 kHz, passes too, and is sent.
TEST_F(SetTest, ZeroHertzInsideARangeFromZeroIsTakenButNeverSent) {
  info.FrequencyRange(0, 30000);
  Start(kHost + 1);  // the latest start's receiver decides
  EXPECT_EQ("OK\n", client->Ask("SET FREQ 0"));
  EXPECT_EQ("OK\n", client->Ask("SET FREQ 999"));
  EXPECT_EQ((Sent{{kFreq, 999}}), HandOverAll());
}

// ---- A receiver that leaves details out ---------------------------------------------------------

class MissingDetails : public SetTest {
 protected:
  // Left empty so that the test body can remove a detail before the plug-in starts.
  void SetUp() override {}
};

// Without a range no frequency is accepted, yet the client gets the same OK as for one outside the
// range.
TEST_F(MissingDetails, NullFrequencyRangeStoresNothingAndAnswersOk) {
  info.NullPointer(xrs::receiver_info::kFrequencyRange);
  StartAndConnect();
  EXPECT_EQ("OK\n", client->Ask("SET FREQ 7050000"));
  EXPECT_EQ(Sent{}, HandOverAll());
}

// Only the maximum falls back to 0; the current shift of -150 is still reported.
TEST_F(MissingDetails, NullIfShiftLimitsAnswersZeroMaximum) {
  info.NullPointer(xrs::receiver_info::kIfShiftLimits);
  StartAndConnect();
  EXPECT_EQ("0\n", client->Ask("GET IF SHIFT MAXIMUM"));
  EXPECT_EQ("-150\n", client->Ask("GET IF SHIFT"));
}

// StartAndConnect would pass the fixture's info, so this test starts with a null pointer and
// connects by hand.
TEST_F(MissingDetails, NoReceiverInfoAnswersEmptyTextsAndZeroMaximaAndStoresNothing) {
  Start(kHost, nullptr, &filterWord, server.callback());
  client = Connect();
  ASSERT_TRUE(client->connected());
  EXPECT_EQ("\n", client->Ask("GET RECEIVER"));
  EXPECT_EQ("\n", client->Ask("GET SERIAL NUMBER"));
  EXPECT_EQ("0\n", client->Ask("GET IF SHIFT MAXIMUM"));
  EXPECT_EQ("0\n", client->Ask("GET VOLUME MAXIMUM"));
  EXPECT_EQ("OK\n", client->Ask("SET FREQ 7050000"));
  EXPECT_EQ("OK\n", client->Ask("SET VOLUME 3"));
  EXPECT_EQ("OK\n", client->Ask("SET MODE CW"));
  // Frequency and volume were answered OK but dropped; the mode gets through without any receiver
  // details, and its value 0 is CW.
  EXPECT_EQ((Sent{{kMode, 0}}), HandOverAll());
}

}  // namespace
