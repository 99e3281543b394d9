// The classic receivers' cycle, as the server and an outside program see it.
#include <chrono>

#include "tests/quillwayer/cycle_case.h"

namespace testing_support {
namespace {

using namespace quillwayer;

// Each row writes words into the shared block, runs some cycles and compares the server's calls,
// in order, and the block afterwards. In these tables a cycle sends a mute request first, then at
// most one of mode, bandwidth and frequency, then refreshes if commandFlags is exactly 128, and
// ends by reading the level. The tests after the table cover what a row cannot express: pauses,
// notifications that arrive while requests wait, and the second code that runs a cycle.
class ClassicCycleTest : public CycleTableTest {
 protected:
  void SetUp() override { StartClassic(); }
};

// The server's answers by request code. They differ from each other and from the values the rows
// write, so a word that was swapped or not refreshed shows up.
const std::vector<std::pair<xrs::Word, std::vector<xrs::Word>>> kReceiver = {
    {0x0900, {8}}, {0x0D00, {6000}}, {0x0C01, {10}}, {0x0C02, {3}}, {0x0B02, {77}}};
const Call kLevel = Query(0x0B02);
// The order matters, as calls are compared as a sequence. The level query is left out because it
// closes the cycle with or without a refresh.
const std::vector<Call> kRefresh = {Query(0x0900), Query(0x0D00), Query(0x0C01), Query(0x0C02)};
// commandFlags ends at 0 because the refresh clears its 128. The level is listed too, since the
// same cycle reads it after the refresh.
const std::vector<BlockWord> kRefreshed = {QW(mode, 8),         QW(bandwidth, 6000),
                                           QW(attenuator, 10),  QW(value0C02, 3),
                                           QW(commandFlags, 0), QW(level0B02, 77)};

// Puts the parts end to end in the order given; a single call is passed as a list of one.
std::vector<Call> Join(std::vector<std::vector<Call>> parts) {
  std::vector<Call> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// In commandFlags 1 asks for the mode, 2 for the bandwidth and 128 for a refresh, while a
// frequency waits as a nonzero frequencyRequest. With flags 3 the first cycle sends the mode and
// leaves 2, the second sends the bandwidth and leaves 0, and the third sends the frequency. With
// 129 the mode leaves 128, so the refresh follows at once and replaces mode 5 with the server's 8.
// With 4 | 128 the flags stay at 132, so no refresh ever comes. A muteRequest of 2 sends 1 and 3
// sends 0; 1 and 4 are left in place.
const CycleCase kClassicCases[] = {
    {"NothingPendingOnlyReadsTheLevel", {}, kReceiver, 1, {kLevel}, {QW(level0B02, 77)}},
    {"ModeFirstOfModeBandwidthFrequency",
     {QW(mode, 5), QW(bandwidth, 2400), QW(frequencyRequest, 7100000), QW(commandFlags, 3)},
     kReceiver,
     1,
     {{xrs::XRS_SET_MODE, 5, 0}, kLevel},
     {QW(commandFlags, 2), QW(level0B02, 77)}},
    {"ModeBandwidthFrequencyTakeThreeCycles",
     {QW(mode, 5), QW(bandwidth, 2400), QW(frequencyRequest, 7100000), QW(commandFlags, 3)},
     kReceiver,
     3,
     {{xrs::XRS_SET_MODE, 5, 0},
      kLevel,
      {xrs::XRS_SET_BANDWIDTH, 2400, 0},
      kLevel,
      {xrs::XRS_SET_FREQUENCY, 7100000, 0},
      kLevel},
     {QW(commandFlags, 0), QW(frequencyRequest, 0), QW(frequency, 7100000), QW(level0B02, 77)}},
    {"FrequencyRequestIsCopiedSentAndCleared",
     {QW(frequency, 100), QW(frequencyRequest, 145500000)},
     kReceiver,
     1,
     {{xrs::XRS_SET_FREQUENCY, 145500000, 0}, kLevel},
     {QW(frequency, 145500000), QW(frequencyRequest, 0), QW(level0B02, 77)}},
    {"Refresh128", {QW(commandFlags, 128)}, kReceiver, 1, Join({kRefresh, {kLevel}}), kRefreshed},
    {"Mode129ThenRefreshesInTheSameCycle",
     {QW(mode, 5), QW(commandFlags, 129)},
     kReceiver,
     1,
     Join({{{xrs::XRS_SET_MODE, 5, 0}}, kRefresh, {kLevel}}),
     kRefreshed},
    {"Bandwidth130ThenRefreshOverwritesModeAndBandwidth",
     {QW(mode, 5), QW(bandwidth, 2400), QW(commandFlags, 130)},
     kReceiver,
     1,
     Join({{{xrs::XRS_SET_BANDWIDTH, 2400, 0}}, kRefresh, {kLevel}}),
     kRefreshed},
    {"Bit4IsNeverClearedAndBlocksRefresh",
     {QW(commandFlags, 4 | 128)},
     kReceiver,
     2,
     {kLevel, kLevel},
     {QW(level0B02, 77)}},
    {"Bit8IsNeverClearedAndBlocksRefresh",
     {QW(commandFlags, 8 | 128)},
     kReceiver,
     1,
     {kLevel},
     {QW(level0B02, 77)}},
    {"Bit16IsNeverClearedAndBlocksRefresh",
     {QW(commandFlags, 16 | 128)},
     kReceiver,
     1,
     {kLevel},
     {QW(level0B02, 77)}},
    {"Bit32IsNeverClearedAndBlocksRefresh",
     {QW(commandFlags, 32 | 128)},
     kReceiver,
     1,
     {kLevel},
     {QW(level0B02, 77)}},
    {"Bit64IsNeverClearedAndBlocksRefresh",
     {QW(commandFlags, 64 | 128)},
     kReceiver,
     1,
     {kLevel},
     {QW(level0B02, 77)}},
    {"MuteBeforeModeInOneCycle",
     {QW(mode, 2), QW(muteRequest, 2), QW(commandFlags, 1)},
     kReceiver,
     1,
     {{xrs::XRS_SET_MUTE, 1, 0}, {xrs::XRS_SET_MODE, 2, 0}, kLevel},
     {QW(muteRequest, 0), QW(commandFlags, 0), QW(level0B02, 77)}},
    {"Unmute",
     {QW(muteRequest, 3)},
     kReceiver,
     1,
     {{xrs::XRS_SET_MUTE, 0, 0}, kLevel},
     {QW(muteRequest, 0), QW(level0B02, 77)}},
    {"OtherMuteValuesStayAndCauseNothing",
     {QW(muteRequest, 1)},
     kReceiver,
     1,
     {kLevel},
     {QW(level0B02, 77)}},
    {"MuteValueFourStays", {QW(muteRequest, 4)}, kReceiver, 1, {kLevel}, {QW(level0B02, 77)}},
};

TEST_P(ClassicCycleTest, Table) { Run(); }
INSTANTIATE_TEST_SUITE_P(Cases, ClassicCycleTest, ::testing::ValuesIn(kClassicCases), CaseName);

// The server's thread pauses after a mode request and after a refresh, so the receiver can settle.
// Only lower bounds: the pauses must happen, how fast the rest runs is not tested here.
TEST_F(ClassicCycleTest, PausesAfterModeRequestAndAfterRefresh) {
  // 129 brings both pauses into one cycle: the mode request leaves 128, which starts the refresh.
  // The limit below is therefore for their sum.
  Write({QW(commandFlags, 129)});
  const auto start = std::chrono::steady_clock::now();
  Cycle();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(75));
}

// A notification during a request must not overwrite the value the outside program wrote.
TEST_F(ClassicCycleTest, HeldValuesAreSentAfterNotificationsArrive) {
  // The notifications that follow carry different values for the same three words, so a request
  // that was overwritten would be sent with 1, 9000 or 3000000.
  Write({QW(mode, 5), QW(bandwidth, 2400), QW(frequencyRequest, 7100000), QW(commandFlags, 3)});
  Notify(xrs::PNR_MODE, 1);
  Notify(xrs::PNR_BANDWIDTH, 9000);
  Notify(xrs::PNR_FREQUENCY, 3000000);
  // Three cycles, because only one of the three requests goes out in each.
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_EQ(1u, server.CallsWithMessage(xrs::XRS_SET_MODE).size());
  // at() throws if no such call was made, where an index would read past the end of an empty list.
  EXPECT_EQ(5u, server.CallsWithMessage(xrs::XRS_SET_MODE).at(0).parameter);
  EXPECT_EQ(2400u, server.CallsWithMessage(xrs::XRS_SET_BANDWIDTH).at(0).parameter);
  EXPECT_EQ(7100000u, server.CallsWithMessage(xrs::XRS_SET_FREQUENCY).at(0).parameter);
}

// 0x0E09 drives the cycle as 0x0B00 does.
TEST_F(ClassicCycleTest, NotificationE09RunsACycle) {
  Notify(xrs::CODE_0E09);
  // The block holds no request, so the level query is all that a cycle sends, and it proves that
  // one ran.
  EXPECT_EQ(std::vector<Call>{kLevel}, Calls());
}

}  // namespace
}  // namespace testing_support
