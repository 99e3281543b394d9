// The DDC receivers' cycle, as the server and an outside program see it.
#include <cstring>
#include <map>

#include "tests/quillwayer/cycle_case.h"

namespace testing_support {
namespace {

using namespace quillwayer;

// Drives a started DDC receiver through plug-in cycles and compares the calls the fake server
// gets, in order, with the words left in the shared block. Single requests and their combinations
// are rows of one table; separate tests cover block data, the periodic re-reads and a restart. The
// test plays the outside program: it writes values and flag bits into the block, then runs a
// cycle, in which the plug-in sends, queries and clears them. The cycle counter lives as long as
// the process, so a test that counts cycles depends on the counter's state when it begins.
constexpr xrs::Word kSetMute = xrs::XRS_SET_MUTE;
constexpr xrs::Word kSetVolume = xrs::XRS_SET_VOLUME;

// Queries of a full refresh, in the order the plug-in must send them. The frequency, 0x0800, is
// not among them, although kReceiver can answer it. No fetch of the 0x0E06 area appears either,
// because kReceiver answers that query with 1 and the fetch follows an answer of 2.
const std::vector<Call> kRefresh = {Query(0x0E06),     Query(0x0900), Query(0x0E00), Query(0x0D00),
                                    Query(0x0B01, 28), Query(0x0C01), Query(0x0C02)};
// Each message is paired with the answers to its queries. One value is enough here; rows in which
// a repeated query must differ bring their own list, such as {31, 40}.
const std::vector<std::pair<xrs::Word, std::vector<xrs::Word>>> kReceiver = {
    {0x0E06, {1}},  {0x0900, {8}},  {0x0E00, {12}}, {0x0D00, {6000}},
    {0x0B01, {44}}, {0x0C01, {10}}, {0x0C02, {3}},  {0x0800, {7000000}}};
// The block after a refresh with kReceiver's answers. commandFlags is back at 0, so the refresh
// bit is used up and the next cycle does not refresh again.
const std::vector<BlockWord> kRefreshed = {
    QW(selector0E06, 1), QW(mode, 8),        QW(volume, 12),   QW(bandwidth, 6000),
    QW(value0B01, 44),   QW(attenuator, 10), QW(value0C02, 3), QW(commandFlags, 0)};

// Any DDC receiver: its name is unique to the test process, so none of the model steps apply.
class DdcCycleTest : public CycleTableTest {
 protected:
  void SetUp() override { StartDdc(); }
};

// A row gives the words written first, the answers, the number of cycles, the expected calls and
// the changed words. In commandFlags, 1 asks for the mode, 2 the bandwidth, 4 the 0x0E06 area, 8
// the volume, 16 the 0x0B01 record and 128 a refresh. 129 (128 + 1) sends only the mode and 448
// (64 + 256 + 128) nothing, yet 160 (128 + 32) still refreshes. A mute without bit 8 queries the
// volume first: 30 is taken at once, while 31 leads to one more query, whose answer is used as it
// is.
const CycleCase kDdcCases[] = {
    {"NothingPendingCallsNothing", {}, kReceiver, 1, {}, {}},
    {"ModeAndBandwidthInOneCycleModeFirst",
     {QW(mode, 5), QW(bandwidth, 2400), QW(commandFlags, 3)},
     kReceiver,
     1,
     {{xrs::XRS_SET_MODE, 5, 0}, {xrs::XRS_SET_BANDWIDTH, 2400, 0}},
     {QW(commandFlags, 0)}},
    {"Mode129SendsTheModeWithoutRefresh",
     {QW(mode, 5), QW(commandFlags, 129)},
     kReceiver,
     1,
     {{xrs::XRS_SET_MODE, 5, 0}},
     {QW(commandFlags, 0)}},
    {"Refresh128", {QW(commandFlags, 128)}, kReceiver, 1, kRefresh, kRefreshed},
    {"Bit32On160IsClearedThenRefreshRuns",
     {QW(request150A, 1), QW(commandFlags, 160)},
     kReceiver,
     1,
     kRefresh,
     kRefreshed},
    {"Bit64AndHigherBitsAreClearedWithoutAction",
     {QW(commandFlags, 64 | 256 | 128)},
     kReceiver,
     1,
     {},
     {QW(commandFlags, 0)}},
    {"Area0E06Request",
     {QW(selector0E06, 7), QW(commandFlags, 4)},
     kReceiver,
     1,
     {{0x1106, 7, 12}},
     {QW(commandFlags, 0)}},
    {"Record0B01Request",
     {QW(value0B01, 9), QW(commandFlags, 16)},
     kReceiver,
     1,
     {{0x0B00, 9, 28}},
     {QW(commandFlags, 0)}},
    {"VolumeRequest",
     {QW(volume, 17), QW(commandFlags, 8)},
     kReceiver,
     1,
     {{kSetVolume, 17, 0}},
     {QW(commandFlags, 0)}},
    {"MuteQueriesTheVolumeAndSendsItBack",
     {QW(muteRequest, 2)},
     kReceiver,
     1,
     {Query(0x0E00), {kSetMute, 1, 0}, {kSetVolume, 12, 0}},
     {QW(volume, 12), QW(muteRequest, 0)}},
    {"MuteWithBit8SendsTheOutsideVolume",
     {QW(volume, 20), QW(muteRequest, 2), QW(commandFlags, 8)},
     kReceiver,
     1,
     {{kSetMute, 1, 0}, {kSetVolume, 20, 0}},
     {QW(muteRequest, 0), QW(commandFlags, 0)}},
    {"VolumeOutOfRangeIsQueriedOnceMore31Then40",
     {QW(muteRequest, 2)},
     {{0x0E00, {31, 40}}},
     1,
     {Query(0x0E00), Query(0x0E00), {kSetMute, 1, 0}, {kSetVolume, 40, 0}},
     {QW(volume, 40), QW(muteRequest, 0)}},
    {"SecondVolumeQueryIsTakenWhateverItIs",
     {QW(muteRequest, 2)},
     {{0x0E00, {-1u, 50}}},
     1,
     {Query(0x0E00), Query(0x0E00), {kSetMute, 1, 0}, {kSetVolume, 50, 0}},
     {QW(volume, 50), QW(muteRequest, 0)}},
    {"VolumeThirtyIsNotQueriedAgain",
     {QW(muteRequest, 2)},
     {{0x0E00, {30, 5}}},
     1,
     {Query(0x0E00), {kSetMute, 1, 0}, {kSetVolume, 30, 0}},
     {QW(volume, 30), QW(muteRequest, 0)}},
    {"UnmuteAlone", {QW(muteRequest, 3)}, kReceiver, 1, {{kSetMute, 0, 0}}, {QW(muteRequest, 0)}},
    {"UnmuteWithVolumeDropsTheBandwidthRequest",
     {QW(volume, 22), QW(bandwidth, 2400), QW(muteRequest, 3), QW(commandFlags, 8 | 2)},
     kReceiver,
     1,
     {{kSetMute, 0, 0}, {kSetVolume, 22, 0}},
     {QW(muteRequest, 0), QW(commandFlags, 0)}},
    {"OtherMuteValuesStay", {QW(muteRequest, 7)}, kReceiver, 1, {}, {}},
    {"FrequencyRequestIsSentCopiedAndCleared",
     {QW(frequencyRequest, 14200000)},
     kReceiver,
     1,
     {{xrs::XRS_SET_FREQUENCY, 14200000, 0}},
     {QW(frequency, 14200000), QW(frequencyRequest, 0)}},
    {"Bit32OnOtherDdcSendsNothing",
     {QW(request150A, 1), QW(commandFlags, 32)},
     kReceiver,
     1,
     {},
     {QW(commandFlags, 0)}},
    {"EverythingAtOnceInOrder",
     {QW(mode, 5), QW(bandwidth, 2400), QW(volume, 9), QW(selector0E06, 2), QW(value0B01, 4),
      QW(frequencyRequest, 5000000), QW(muteRequest, 2), QW(commandFlags, 1 | 2 | 4 | 8 | 16)},
     kReceiver,
     1,
     {{xrs::XRS_SET_MODE, 5, 0},
      {kSetMute, 1, 0},
      {xrs::XRS_SET_BANDWIDTH, 2400, 0},
      {0x1106, 2, 12},
      {0x0B00, 4, 28},
      {kSetVolume, 9, 0},
      {xrs::XRS_SET_FREQUENCY, 5000000, 0}},
     {QW(muteRequest, 0), QW(commandFlags, 0), QW(frequency, 5000000), QW(frequencyRequest, 0)}},
};

TEST_P(DdcCycleTest, Table) { Run(); }
INSTANTIATE_TEST_SUITE_P(Cases, DdcCycleTest, ::testing::ValuesIn(kDdcCases), CaseName);

// Two refreshes differ in the selector answer, 1 and then 2. The marker 0x11111111 shows that the
// first leaves the area alone, and the byte pattern shows that the second copies all twelve bytes.
TEST_F(DdcCycleTest, RefreshFetchesTheAreaOnlyForSelector2) {
  server.AnswerSequence(0x0E06, {1, 2});
  server.FillBlock(0x0E06, [](void* data, xrs::Word size) {
    for (xrs::Word i = 0; i < size; ++i)
      static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(0xA0 + i);
  });
  Write({QW(data0E06, 0x11111111), QW(commandFlags, 128)});
  Cycle();
  EXPECT_EQ(0x11111111u, xrs::ReadWord(Block().data0E06, 0)) << "selector 1 leaves the area";
  Write({QW(commandFlags, 128)});
  // Drops the first refresh's calls, so that calls[0] is the second one's selector query and
  // calls[1] the fetch that must directly follow it.
  server.ClearCalls();
  Cycle();
  const std::vector<ServerCall> calls = server.Calls();
  // Ends the test if the fetch is missing, since the next check indexes calls[1].
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ((Call{xrs::XRS_QUERY, 0x0E06, 12}),
            (Call{calls[1].message, calls[1].parameter, calls[1].size}));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(0xA0 + i, Block().data0E06[i]) << i;
  EXPECT_EQ(2u, Block().selector0E06);
}

// Compares only the bytes sent; the parameter and the size of 12 are covered by the
// Area0E06Request row.
TEST_F(DdcCycleTest, Area0E06RequestSendsTheBlocksTwelveBytes) {
  const uint8_t area[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::memcpy(Block().data0E06, area, sizeof area);
  Write({QW(commandFlags, 4)});
  Cycle();
  ASSERT_EQ(1u, server.CallsWithMessage(0x1106).size());
  EXPECT_EQ(std::vector<uint8_t>(area, area + 12), server.CallsWithMessage(0x1106)[0].data);
}

// The 28-byte record: words 0, 1 and 5 come from the block, the other bytes are what the server
// last wrote there (zeros before the first refresh).
TEST_F(DdcCycleTest, PrivateRecordCarriesTheServersBytes) {
  // Words 0, 1 and 5 lie at byte offsets 0, 4 and 20. Words 2, 3, 4 and 6 are not taken from the
  // block, so in the message they show the plug-in's private copy.
  Write({QW(record0B01Word0, 0x01020304), QW(record0B01Word1, 0x05060708),
         QW(record0B01Word5, 0x090A0B0C), QW(commandFlags, 16)});
  Cycle();
  std::vector<uint8_t> expected(28, 0);
  xrs::WriteWord(expected.data(), 0, 0x01020304);
  xrs::WriteWord(expected.data(), 4, 0x05060708);
  xrs::WriteWord(expected.data(), 20, 0x090A0B0C);
  ASSERT_EQ(1u, server.CallsWithMessage(0x0B00).size());
  EXPECT_EQ(expected, server.CallsWithMessage(0x0B00)[0].data);

  server.FillBlock(0x0B01, [](void* data, xrs::Word size) {
    for (xrs::Word i = 0; i < size; ++i)
      static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(0x40 + i);
  });
  Write({QW(commandFlags, 128)});
  Cycle();
  // Bytes 0x40 to 0x43 read as a little-endian word give 0x43424140. Word 5 starts at byte 20
  // (0x14), so its lowest byte is 0x40 + 0x14 = 0x54.
  EXPECT_EQ(0x43424140u, Block().record0B01Word0);
  EXPECT_EQ(0x47464544u, Block().record0B01Word1);
  EXPECT_EQ(0x57565554u, Block().record0B01Word5);

  // Only word 1 is replaced. Words 0 and 5 still hold what the refresh put in the block, so the
  // message must be the server's pattern except for bytes 4 to 7.
  Write({QW(record0B01Word1, 0xCAFEF00D), QW(commandFlags, 16)});
  server.ClearCalls();
  Cycle();
  for (size_t i = 0; i < 28; ++i) expected[i] = static_cast<uint8_t>(0x40 + i);
  xrs::WriteWord(expected.data(), 4, 0xCAFEF00D);
  ASSERT_EQ(1u, server.CallsWithMessage(0x0B00).size());
  EXPECT_EQ(expected, server.CallsWithMessage(0x0B00)[0].data);
}

// The counter starts at 40 when the library is loaded: mode and bandwidth are re-read at the 10th
// cycle, the frequency at the 61st, then both every 101 cycles.
TEST_F(DdcCycleTest, PeriodicRereadsAtCycles10And61ThenEvery101) {
  // The expected cycles hold only if the counter still has its load value when the test begins.
  // From 40, ten cycles reach 50 and 61 reach 101; counting from 0 again there, 50 falls on cycle
  // 61 + 50 = 111 and 101 on 61 + 101 = 162.
  server.Answer(0x0900, 8);
  server.Answer(0x0D00, 6000);
  server.Answer(0x0800, 7000000);
  std::map<int, std::vector<Call>> seen;
  for (int cycle = 1; cycle <= 162; ++cycle) {
    server.ClearCalls();
    Cycle();
    // Silent cycles get no entry, so comparing the whole map also proves that the other 158 cycles
    // sent nothing.
    if (!Calls().empty()) seen[cycle] = Calls();
  }
  const std::vector<Call> modeAndBandwidth = {Query(0x0900), Query(0x0D00)};
  const std::map<int, std::vector<Call>> expected = {{10, modeAndBandwidth},
                                                     {61, {Query(0x0800)}},
                                                     {111, modeAndBandwidth},
                                                     {162, {Query(0x0800)}}};
  EXPECT_EQ(expected, seen);
  EXPECT_EQ(8u, Block().mode);
  EXPECT_EQ(7000000u, Block().frequency);
}

// The counter and the private record belong to the process, not to one start.
TEST_F(DdcCycleTest, CounterCarriesOverARestart) {
  // Five cycles before the close and five after the restart make up the ten. If the start set the
  // counter back to 40, the re-read would come five cycles later and the last check would find no
  // call.
  for (int cycle = 1; cycle <= 5; ++cycle) Cycle();
  Notify(xrs::PN_CLOSE);
  // Start takes the product, to which the plug-in adds .exe itself. Cutting those four characters
  // off gives the same block name again.
  Start(blockName.substr(0, blockName.size() - 4), "DDC");
  for (int cycle = 6; cycle <= 9; ++cycle) Cycle();
  EXPECT_TRUE(Calls().empty());
  Cycle();
  EXPECT_EQ((std::vector<Call>{Query(0x0900), Query(0x0D00)}), Calls());
}

}  // namespace
}  // namespace testing_support
