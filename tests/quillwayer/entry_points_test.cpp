// The four exports: display name, start, close steps, and the notifications that fill the block.
#include <cstring>

#include "platform/shared_memory.h"
#include "tests/quillwayer/quillwayer_fixture.h"

namespace testing_support {
namespace {

using namespace quillwayer;

// Calls the plug-in's exports in the order a host would, init, start, notifications and done, and
// checks three results: return values, the calls recorded by the fixture's server, and the words
// of the shared block seen through an outside view. The name below is expected twice, as the text
// init writes and as the data sent with the close acknowledgement. Its 20 characters and
// terminator make the 21 bytes that both the init cases and the acknowledgement count on.
const char kName[] = "MERVO XRS quillwayer";

struct InitCase {
  xrs::Word cbName;
  // Cut to cbName - 1 characters: a cbName of 20 leaves room for 19 and the terminator, so the
  // last letter goes. With 1 only the terminator fits, and with 0 nothing may be written.
  const char* written;  // what must be in the buffer, terminated
};
class InitTest : public ::testing::TestWithParam<InitCase> {};

// Never more than cbName bytes, and what is written is a terminated text.
TEST_P(InitTest, WritesTheNameWithinCbName) {
  const InitCase& c = GetParam();
  char buffer[40];
  // The fill marks untouched bytes, so the loop at the end finds any write past the terminator. In
  // the case of 64 it also shows that the name is not padded out to cbName, which is more than
  // these 40 bytes.
  std::memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(33u, xrsPluginInit(0x100, "server", buffer, c.cbName));
  const size_t written = c.cbName == 0 ? 0 : std::strlen(c.written) + 1;
  if (written != 0) {
    EXPECT_STREQ(c.written, buffer);
  }
  for (size_t i = written; i < sizeof buffer; ++i) EXPECT_EQ(0x5A, buffer[i]) << "byte " << i;
}
INSTANTIATE_TEST_SUITE_P(Cases, InitTest,
                         ::testing::Values(InitCase{64, kName}, InitCase{21, kName},
                                           InitCase{20, "MERVO XRS quillwaye"},
                                           InitCase{6, "MERVO"}, InitCase{1, ""}, InitCase{0, ""}));

// A size of 64 alone must not lead to a write; the return value is the same as with a buffer.
TEST(InitTest, NullBufferIsLeftAlone) { EXPECT_EQ(33u, xrsPluginInit(0, nullptr, nullptr, 64)); }

TEST(InitTest, InitAgainAfterDoneStillWritesTheName) {
  char buffer[32] = {};
  xrsPluginInit(0, "", buffer, sizeof buffer);
  EXPECT_EQ(0u, xrsPluginDone());
  // Wipes the name left by the first init, so that the comparison below can pass only if the
  // second init wrote it again.
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(33u, xrsPluginInit(0, "", buffer, sizeof buffer));
  EXPECT_STREQ(kName, buffer);
}

class EntryPointsTest : public QuillwayerTest {
 protected:
  void SetUp() override {
    char buffer[32];
    xrsPluginInit(0x100, "server", buffer, sizeof buffer);
  }
  // The single call a close must make: the context is the handle given at start, and the data is
  // the name with its terminator, hence sizeof and not the text's length.
  ServerCall CloseAcknowledgement(xrs::Word host = kHost) {
    return ServerCall{host, 0x4000, 0, 21, std::vector<uint8_t>(kName, kName + sizeof kName)};
  }
};

TEST_F(EntryPointsTest, StartReturnsTheHostHandleAndClearsTheFilterWordsLowHalf) {
  // Both halves are non-zero, so the result tells them apart: 0x1234ABCD must become 0x12340000,
  // with the upper half kept.
  filterWord = 0x1234ABCD;
  EXPECT_EQ(kHost, Start(UniqueProduct("start"), "DDC"));
  EXPECT_EQ(0x12340000u, filterWord);
  ASSERT_NE(nullptr, outside.view) << "the block " << blockName << " exists";
  EXPECT_TRUE(server.Calls().empty()) << "start asks the server nothing";
}

TEST_F(EntryPointsTest, StartZeroesABlockAnOutsideProgramCreatedFirst) {
  const std::string product = UniqueProduct("first");
  platform::SharedMapping early = platform::CreateOrOpenSharedMapping(product + ".exe", 88);
  ASSERT_NE(nullptr, early.view);
  // The view stays open across the start, so the zeroes are read through the outside program's own
  // mapping. This shows that the plug-in took over the existing object and cleared all 88 bytes of
  // it.
  std::memset(early.view, 0xEE, 88);
  EXPECT_EQ(kHost, Start(product, "DDC"));
  for (size_t i = 0; i < 88; ++i) ASSERT_EQ(0, static_cast<uint8_t*>(early.view)[i]) << i;
  platform::CloseSharedMapping(early);
}

TEST_F(EntryPointsTest, SecondStartIsRefusedAndTheFirstReceiverKeepsTheBlock) {
  const std::string product = UniqueProduct("second");
  ASSERT_EQ(kHost, Start(product, "DDC"));
  Notify(xrs::PNR_FREQUENCY, 7000000);
  // With every bit set, a refused start that still cleared the low half would leave 0xFFFF0000.
  filterWord = 0xFFFFFFFF;
  EXPECT_EQ(0u, xrsPluginStart(0x999, info.data(), server.callback(), &filterWord));
  EXPECT_EQ(0xFFFFFFFFu, filterWord);
  EXPECT_EQ(7000000u, Block().frequency);
  Notify(xrs::PN_CLOSE);
  // The acknowledgement carries kHost, not 0x999: the refused start has not replaced the first
  // receiver's handle.
  EXPECT_EQ(std::vector<ServerCall>{CloseAcknowledgement()}, server.Calls());
}

TEST_F(EntryPointsTest, NotificationsBeforeStartDoNothing) {
  for (xrs::Word message : {0x0B00u, 0x0E09u, 0x0100u, 0x0800u, 0x4000u}) Notify(message, 1);
  EXPECT_TRUE(server.Calls().empty());
}

TEST_F(EntryPointsTest, CloseAcknowledgesOnceUnmapsAndRemovesTheName) {
  StartDdc("close");
  // On Windows a named mapping lives as long as anyone holds it open, so the test's own view must
  // go first, or the lookup below would find the block because of it.
  platform::CloseSharedMapping(outside);
  Notify(xrs::PN_CLOSE);
  // The second close must add no call; the comparison below expects exactly one acknowledgement.
  Notify(xrs::PN_CLOSE);
  EXPECT_EQ(std::vector<ServerCall>{CloseAcknowledgement()}, server.Calls());
  platform::SharedMapping again = platform::OpenSharedMapping(blockName, 88);
  EXPECT_EQ(nullptr, again.view) << "no stale block is left behind";
  platform::CloseSharedMapping(again);
  // Closed: cycles and notifications do nothing.
  Notify(xrs::CODE_0B00);
  EXPECT_EQ(1u, server.Calls().size());
}

// The view opened at start is deliberately kept here. Closing removes the plug-in's hold on the
// block but must not wipe it, so the last frequency can still be read.
TEST_F(EntryPointsTest, AnOutsideViewOutlivesTheClose) {
  StartDdc("outlive");
  Notify(xrs::PNR_FREQUENCY, 7000000);
  Notify(xrs::PN_CLOSE);
  EXPECT_EQ(7000000u, Block().frequency);
}

TEST_F(EntryPointsTest, StartCloseStartGivesTheNewHandleAndAZeroedBlock) {
  const std::string product = UniqueProduct("restart");
  ASSERT_EQ(kHost, Start(product, "DDC"));
  Notify(xrs::PNR_FREQUENCY, 7000000);
  Notify(xrs::PN_CLOSE);
  platform::CloseSharedMapping(outside);
  // A handle other than kHost, so that one remembered from the first start would show, both here
  // and in the context of the acknowledgement below.
  EXPECT_EQ(0x77u, Start(product, "DDC", 0x77));
  ASSERT_NE(nullptr, outside.view);
  for (size_t i = 0; i < kBlockWords; ++i) EXPECT_EQ(0u, Words()[i]) << FieldAt(i * 4);
  xrsPluginNotify(0x77, xrs::PN_CLOSE, 0, 0, 0);
  EXPECT_EQ(0x77u, server.Calls().at(0).context);
}

TEST_F(EntryPointsTest, LongProductNameIsCutTo32Characters) {
  const std::string product = UniqueProduct("long-product-name-beyond-32-characters");
  ASSERT_GT(product.size(), 32u);
  ASSERT_EQ(kHost, Start(product, "DDC"));
  // The cut applies to the product name before the ending is added, so the block's name has 36
  // characters in all.
  EXPECT_EQ(product.substr(0, 32) + ".exe", blockName);
  EXPECT_NE(nullptr, outside.view);
}

// Notification table: each row runs its notifications on a fresh block and checks every word.
struct NotifyCase {
  const char* name;
  // Written after the start, which zeroes the block, and before the notifications.
  std::vector<BlockWord> before;
  std::vector<std::pair<xrs::Word, xrs::Word>> notifications;
  // Lists only the words that must differ from before; an empty list means that the notifications
  // change nothing.
  std::vector<BlockWord> after;
};
// GoogleTest finds this by its name and prints the row's name in place of the struct's raw bytes.
void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class NotificationTest : public QuillwayerTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotificationTest, Table) {
  const NotifyCase& c = GetParam();
  StartDdc("notify");
  Write(c.before);
  // Taken after the preset words are in place, so a row is judged by what its notifications did
  // and not by its own setup.
  const std::vector<uint32_t> before = Words();
  for (const auto& n : c.notifications) Notify(n.first, n.second);
  ExpectBlock(before, c.after);
  EXPECT_TRUE(server.Calls().empty());
}

// Levels are negative but travel in an unsigned word as two's complement: in 32 bits, -73 is
// 0xFFFFFFB7.
const xrs::Word kDbm = static_cast<xrs::Word>(-73);

// The rows cover three kinds of rule. Plain values are copied to their word. A pending request
// holds its word against the server's news: with frequencyRequest at 9, frequency stays 1 although
// 7000000 is notified, and bits in commandFlags hold mode (1, 64) or bandwidth (2, 0x10000)
// likewise. A level implies power on, but only until a power notification has come: after 0x0100
// with 0, a level of -73 is stored and power stays 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationTest,
    ::testing::Values(
        NotifyCase{"FreshBlockReadsZeroEverywhere", {}, {}, {}},
        NotifyCase{"Power", {}, {{0x0100, 0}}, {QW(power, 0)}},
        NotifyCase{"PowerOn", {}, {{0x0100, 1}}, {QW(power, 1)}},
        NotifyCase{"LevelBeforeAnyPowerSetsPower",
                   {},
                   {{0x0B05, kDbm}},
                   {QW(signalLevelDbm, kDbm), QW(power, 1)}},
        NotifyCase{"LevelAfterPowerOffLeavesPower",
                   {},
                   {{0x0100, 0}, {0x0B05, kDbm}},
                   {QW(signalLevelDbm, kDbm), QW(power, 0)}},
        NotifyCase{"Level0B02", {}, {{0x0B02, 55}}, {QW(level0B02, 55)}},
        NotifyCase{"Notification0B01With0ClearsLevel0B02",
                   {QW(level0B02, 55)},
                   {{0x0B01, 0}},
                   {QW(level0B02, 0)}},
        NotifyCase{
            "Notification0B01NonZeroLeavesLevel0B02", {QW(level0B02, 55)}, {{0x0B01, 7}}, {}},
        NotifyCase{"Frequency", {}, {{0x0800, 7000000}}, {QW(frequency, 7000000)}},
        NotifyCase{"FrequencyHeldByARequest",
                   {QW(frequency, 1), QW(frequencyRequest, 9)},
                   {{0x0800, 7000000}},
                   {}},
        NotifyCase{"Value0F02", {}, {{0x0F02, 3}}, {QW(value0F02, 3)}},
        NotifyCase{"Mode", {}, {{0x0900, 4}}, {QW(mode, 4)}},
        NotifyCase{"ModeHeldByBit1", {QW(mode, 5), QW(commandFlags, 1)}, {{0x0900, 4}}, {}},
        NotifyCase{"ModeHeldByBit64", {QW(commandFlags, 64)}, {{0x0900, 4}}, {}},
        NotifyCase{"Bandwidth", {}, {{0x0D00, 2400}}, {QW(bandwidth, 2400)}},
        NotifyCase{"BandwidthHeldByBit2", {QW(commandFlags, 2)}, {{0x0D00, 2400}}, {}},
        NotifyCase{"BandwidthHeldByAHighBit", {QW(commandFlags, 0x10000)}, {{0x0D00, 2400}}, {}},
        NotifyCase{"OtherNotificationsChangeNothing",
                   {},
                   {{0x0E00, 5}, {0x0E01, 1}, {0x0C01, 2}, {0x1234, 9}},
                   {}}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_support
