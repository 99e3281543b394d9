// Requests the receiver cannot take: never sent, ended in the block as a carried-out one is, their
// field read back from the receiver, and never repeated.
#include "quillwayer/request_checks.h"

#include "tests/quillwayer/cycle_case.h"

namespace testing_support {
namespace {

using namespace quillwayer;

constexpr xrs::Word kSetMute = xrs::XRS_SET_MUTE;
constexpr xrs::Word kSetVolume = xrs::XRS_SET_VOLUME;

// The receiver tunes 9 kHz to 50 MHz and takes volumes up to 30; its current settings are these.
const std::vector<std::pair<xrs::Word, std::vector<xrs::Word>>> kReceiver = {
    {0x0E06, {1}},    {0x0900, {8}},  {0x0E00, {12}},
    {0x0D00, {6000}}, {0x0B02, {77}}, {0x0800, {7000000}}};

// The range is given in whole kilohertz while the block's requests are in hertz, and the rows
// below expect the fraction of a kilohertz to be dropped before comparing. So 8999 counts as 8 kHz
// and is refused, 9000 is sent, 50000999 still counts as 50000 kHz and is sent, and 50001000 is
// refused. The volume limit is inclusive: 30 is sent, 31 is not.
void DescribeReceiver(ReceiverInfoBuilder& info) { info.FrequencyRange(9, 50000).MaxVolume(30); }

// Serves both the table and the plain TEST_F further down; the latter has no row to run, so it
// sets the server's answers and writes the block itself.
class DdcChecksTest : public CycleTableTest {
 protected:
  void SetUp() override {
    // Must come before the start, because Start hands info.data() to xrsPluginStart.
    DescribeReceiver(info);
    StartDdc("checks");
  }
};

// A row gives the words written to the block, the receiver's answers, the number of cycles, the
// exact calls in order, and the words that differ afterwards from what was written. For example,
// volume 31 with flag 8 leads to one query of 0x0E00, whose answer 12 replaces the 31 while the
// flag is cleared. A frequency has no flag: a non-zero frequencyRequest is itself the request.
// FrequencyAllOnes runs three cycles and expects a single query, which shows that the request
// ended in the first. A refused value0B01 is not read back, so its row expects no call and the
// word left as written.
const CycleCase kDdcCases[] = {
    {"FrequencyOfOneHertz",
     {QW(frequencyRequest, 1)},
     kReceiver,
     1,
     {Query(0x0800)},
     {QW(frequency, 7000000), QW(frequencyRequest, 0)}},
    {"FrequencyBelowTheRange",
     {QW(frequencyRequest, 8999)},
     kReceiver,
     1,
     {Query(0x0800)},
     {QW(frequency, 7000000), QW(frequencyRequest, 0)}},
    {"FrequencyAtTheLowestKilohertz",
     {QW(frequencyRequest, 9000)},
     kReceiver,
     1,
     {{xrs::XRS_SET_FREQUENCY, 9000, 0}},
     {QW(frequency, 9000), QW(frequencyRequest, 0)}},
    {"FrequencyInTheHighestKilohertz",
     {QW(frequencyRequest, 50000999)},
     kReceiver,
     1,
     {{xrs::XRS_SET_FREQUENCY, 50000999, 0}},
     {QW(frequency, 50000999), QW(frequencyRequest, 0)}},
    {"FrequencyAboveTheRange",
     {QW(frequencyRequest, 50001000)},
     kReceiver,
     1,
     {Query(0x0800)},
     {QW(frequency, 7000000), QW(frequencyRequest, 0)}},
    {"FrequencyAllOnes",
     {QW(frequencyRequest, 0xFFFFFFFFu)},
     kReceiver,
     3,
     {Query(0x0800)},
     {QW(frequency, 7000000), QW(frequencyRequest, 0)}},
    {"ModeTwentyIsSent",
     {QW(mode, 20), QW(commandFlags, 1)},
     kReceiver,
     1,
     {{xrs::XRS_SET_MODE, 20, 0}},
     {QW(commandFlags, 0)}},
    {"ModeOutsideTheTableIsReadBack",
     {QW(mode, 21), QW(commandFlags, 1)},
     kReceiver,
     1,
     {Query(0x0900)},
     {QW(mode, 8), QW(commandFlags, 0)}},
    {"Mode999",
     {QW(mode, 999), QW(commandFlags, 1)},
     kReceiver,
     1,
     {Query(0x0900)},
     {QW(mode, 8), QW(commandFlags, 0)}},
    {"ModeMinusOne",
     {QW(mode, -1), QW(commandFlags, 1)},
     kReceiver,
     1,
     {Query(0x0900)},
     {QW(mode, 8), QW(commandFlags, 0)}},
    {"VolumeZeroIsSent",
     {QW(volume, 0), QW(commandFlags, 8)},
     kReceiver,
     1,
     {{kSetVolume, 0, 0}},
     {QW(commandFlags, 0)}},
    {"VolumeAtTheMaximumIsSent",
     {QW(volume, 30), QW(commandFlags, 8)},
     kReceiver,
     1,
     {{kSetVolume, 30, 0}},
     {QW(commandFlags, 0)}},
    {"VolumeAboveTheMaximum",
     {QW(volume, 31), QW(commandFlags, 8)},
     kReceiver,
     1,
     {Query(0x0E00)},
     {QW(volume, 12), QW(commandFlags, 0)}},
    {"VolumeMinusOne",
     {QW(volume, -1), QW(commandFlags, 8)},
     kReceiver,
     1,
     {Query(0x0E00)},
     {QW(volume, 12), QW(commandFlags, 0)}},
    {"VolumeOfAMillion",
     {QW(volume, 1000000), QW(commandFlags, 8)},
     kReceiver,
     1,
     {Query(0x0E00)},
     {QW(volume, 12), QW(commandFlags, 0)}},
    // The mute goes on; the volume sent after it is the receiver's own, not the refused one.
    {"MuteWithARefusedVolume",
     {QW(volume, 99), QW(muteRequest, 2), QW(commandFlags, 8)},
     kReceiver,
     1,
     {Query(0x0E00), Query(0x0E00), {kSetMute, 1, 0}, {kSetVolume, 12, 0}},
     {QW(volume, 12), QW(muteRequest, 0), QW(commandFlags, 0)}},
    {"BandwidthZero",
     {QW(bandwidth, 0), QW(commandFlags, 2)},
     kReceiver,
     1,
     {Query(0x0D00)},
     {QW(bandwidth, 6000), QW(commandFlags, 0)}},
    {"BandwidthAtTheBound",
     {QW(bandwidth, kBandwidthMaximum), QW(commandFlags, 2)},
     kReceiver,
     1,
     {{xrs::XRS_SET_BANDWIDTH, kBandwidthMaximum, 0}},
     {QW(commandFlags, 0)}},
    {"BandwidthPastTheBound",
     {QW(bandwidth, kBandwidthMaximum + 1), QW(commandFlags, 2)},
     kReceiver,
     1,
     {Query(0x0D00)},
     {QW(bandwidth, 6000), QW(commandFlags, 0)}},
    {"BandwidthAllOnes",
     {QW(bandwidth, 0xFFFFFFFFu), QW(commandFlags, 2)},
     kReceiver,
     1,
     {Query(0x0D00)},
     {QW(bandwidth, 6000), QW(commandFlags, 0)}},
    {"Selector0E06AllOnes",
     {QW(selector0E06, 0xFFFFFFFFu), QW(commandFlags, 4)},
     kReceiver,
     1,
     {Query(0x0E06)},
     {QW(selector0E06, 1), QW(commandFlags, 0)}},
    {"Selector0E06AtTheBound",
     {QW(selector0E06, kSelector0E06Maximum), QW(commandFlags, 4)},
     kReceiver,
     1,
     {{0x1106, kSelector0E06Maximum, 12}},
     {QW(commandFlags, 0)}},
    {"Value0B01PastTheBound",
     {QW(value0B01, kValue0B01Maximum + 1), QW(commandFlags, 16)},
     kReceiver,
     1,
     {},
     {QW(commandFlags, 0)}},
    // A refused request does not hold back the others of its cycle.
    {"RefusedModeBesideABandwidth",
     {QW(mode, 999), QW(bandwidth, 2400), QW(frequencyRequest, 1), QW(commandFlags, 3)},
     kReceiver,
     1,
     {Query(0x0900), {xrs::XRS_SET_BANDWIDTH, 2400, 0}, Query(0x0800)},
     {QW(mode, 8), QW(frequency, 7000000), QW(frequencyRequest, 0), QW(commandFlags, 0)}},
};

TEST_P(DdcChecksTest, Table) { Run(); }
// GoogleTest needs the names from CaseName to be unique within one table and made of letters,
// digits and underscores. The same name may occur in both tables, as BandwidthZero does, because
// the suite name keeps them apart.
INSTANTIATE_TEST_SUITE_P(Cases, DdcChecksTest, ::testing::ValuesIn(kDdcCases), CaseName);

// The same limits as for the DDC model, but here each cycle also ends with a read of 0x0B02, and a
// mode and a bandwidth requested together take two cycles.
class ClassicChecksTest : public CycleTableTest {
 protected:
  void SetUp() override {
    DescribeReceiver(info);
    // The tag is fixed, so the classic tests of one process share a block name; the fixture's
    // destructor closes the view and removes the name before the next test starts.
    StartClassic();
  }
};

// Has to stay above the table, which copies it during start-up: objects in one source file are
// initialized in the order of their definitions.
const Call kLevel = Query(0x0B02);
// The level read appears once per cycle, so two cycles expect kLevel twice, and its answer 77
// lands in level0B02 in every row.
const CycleCase kClassicCases[] = {
    {"FrequencyAboveTheRange",
     {QW(frequencyRequest, 60000000)},
     kReceiver,
     2,
     {Query(0x0800), kLevel, kLevel},
     {QW(frequency, 7000000), QW(frequencyRequest, 0), QW(level0B02, 77)}},
    {"FrequencyInTheRange",
     {QW(frequencyRequest, 7100000)},
     kReceiver,
     1,
     {{xrs::XRS_SET_FREQUENCY, 7100000, 0}, kLevel},
     {QW(frequency, 7100000), QW(frequencyRequest, 0), QW(level0B02, 77)}},
    // The refused mode takes its cycle; the bandwidth follows in the next, as after a sent mode.
    {"ModeOutsideTheTableBeforeABandwidth",
     {QW(mode, 25), QW(bandwidth, 2400), QW(commandFlags, 3)},
     kReceiver,
     2,
     {Query(0x0900), kLevel, {xrs::XRS_SET_BANDWIDTH, 2400, 0}, kLevel},
     {QW(mode, 8), QW(commandFlags, 0), QW(level0B02, 77)}},
    {"BandwidthZero",
     {QW(bandwidth, 0), QW(commandFlags, 2)},
     kReceiver,
     1,
     {Query(0x0D00), kLevel},
     {QW(bandwidth, 6000), QW(commandFlags, 0), QW(level0B02, 77)}},
};

TEST_P(ClassicChecksTest, Table) { Run(); }
INSTANTIATE_TEST_SUITE_P(Cases, ClassicChecksTest, ::testing::ValuesIn(kClassicCases), CaseName);

// While the server reports the receiver off, every request ends unsent; once it is on again the
// same requests go out.
TEST_F(DdcChecksTest, NothingIsSentWhileTheReceiverIsOff) {
  for (const auto& answer : kReceiver) server.AnswerSequence(answer.first, answer.second);
  // Kept in a variable because it is written twice, once with the receiver off and once with it
  // on.
  const std::vector<BlockWord> requests = {
      QW(mode, 5),         QW(bandwidth, 2400), QW(volume, 9),
      QW(selector0E06, 2), QW(value0B01, 4),    QW(frequencyRequest, 5000000),
      QW(muteRequest, 2),  QW(request150A, 1),  QW(commandFlags, 1 | 2 | 4 | 8 | 16 | 32)};
  Notify(xrs::PN_POWER, 0);
  Write(requests);
  // Taken after the write, so the requests themselves are part of the starting state and only what
  // the cycle changes has to be listed.
  std::vector<uint32_t> before = Words();
  Cycle();
  // The comparison includes the order, and the volume is read back first although it is sent near
  // the end when the receiver is on. The refused mute and value0B01 cause no query.
  EXPECT_EQ((std::vector<Call>{Query(0x0E00), Query(0x0900), Query(0x0D00), Query(0x0E06),
                               Query(0x0800)}),
            Calls());
  // Words not listed must be unchanged, so value0B01 stays 4 and request150A stays 1.
  ExpectBlock(before, {QW(volume, 12), QW(mode, 8), QW(bandwidth, 6000), QW(selector0E06, 1),
                       QW(frequency, 7000000), QW(frequencyRequest, 0), QW(muteRequest, 0),
                       QW(commandFlags, 0)});

  Notify(xrs::PN_POWER, 1);
  // The refused cycle replaced the requested values with the receiver's own, such as mode 5 with
  // 8, and cleared the flags, so everything has to be written again.
  Write(requests);
  // Drops the five queries of the first cycle, along with any call made on the power notice.
  server.ClearCalls();
  Cycle();
  // The block's mute request 2 goes out as parameter 1.
  EXPECT_EQ((std::vector<Call>{{xrs::XRS_SET_MODE, 5, 0},
                               {kSetMute, 1, 0},
                               {xrs::XRS_SET_BANDWIDTH, 2400, 0},
                               {0x1106, 2, 12},
                               {0x0B00, 4, 28},
                               {kSetVolume, 9, 0},
                               {xrs::XRS_SET_FREQUENCY, 5000000, 0}}),
            Calls());
}

// Power off holds back the settings but not the reads: the level is still queried and stored. The
// mute ends without a query, while the frequency is read back.
TEST_F(ClassicChecksTest, NothingIsSentWhileTheReceiverIsOff) {
  for (const auto& answer : kReceiver) server.AnswerSequence(answer.first, answer.second);
  Notify(xrs::PN_POWER, 0);
  Write({QW(frequencyRequest, 7100000), QW(muteRequest, 3)});
  const std::vector<uint32_t> before = Words();
  Cycle();
  EXPECT_EQ((std::vector<Call>{Query(0x0800), kLevel}), Calls());
  ExpectBlock(before, {QW(frequency, 7000000), QW(frequencyRequest, 0), QW(muteRequest, 0),
                       QW(level0B02, 77)});
}

// A receiver whose ReceiverInfo gives no range and no maximum volume: only the checks that need
// neither apply, as before there were checks.
TEST_F(QuillwayerTest, WithoutLimitsInTheReceiverInfoOnlyTheFixedChecksApply) {
  StartDdc("nolimits");
  // With the limits of the tables above, 1 Hz and volume 1000 would both be refused; here they are
  // sent. Mode 21 is still refused, since the mode table does not depend on the receiver's
  // description. No answers are set up, so only the calls are compared and not the block.
  Write({QW(frequencyRequest, 1), QW(volume, 1000), QW(mode, 21), QW(commandFlags, 1 | 8)});
  Cycle();
  EXPECT_EQ(
      (std::vector<Call>{Query(0x0900), {kSetVolume, 1000, 0}, {xrs::XRS_SET_FREQUENCY, 1, 0}}),
      Calls());
}

}  // namespace
}  // namespace testing_support
