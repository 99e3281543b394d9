// HandOverPendingCommand as the server sees it: one request per notification, in slot order, with
// the instance reference as context, and never an empty value.
#include "kvtbridge/listener_thread.h"
#include "kvtbridge/plugin_instances.h"
#include "kvtbridge/receiver_state.h"
#include "tests/kvtbridge/kvt_fixture.h"

using kvtbridge::Slot;
using testing_support::KvtTest;
using testing_support::ServerCall;
using xrs::Word;

namespace {

// Each test begins with a started instance, a running listener and an empty call record.
class HandOverTest : public KvtTest {
 protected:
  void SetUp() override {
    reference = Start(7);
    kvtbridge::SetListenerRunning();
    // Comes last, so the queries of the start do not count as requests in Sent().
    server.ClearCalls();
  }
  // Returns every call since the record was cleared, not just the newest, so the counts in the
  // tests add up. The cast makes a negative value such as -500 readable again.
  std::vector<std::pair<Word, int32_t>> Sent() {
    std::vector<std::pair<Word, int32_t>> sent;
    for (const ServerCall& call : server.Calls()) {
      EXPECT_EQ(reference, call.context);
      EXPECT_EQ(0u, call.size);
      sent.emplace_back(call.message, static_cast<int32_t>(call.parameter));
    }
    return sent;
  }
  Word reference = 0;
};

TEST_F(HandOverTest, OneRequestPerNotificationInSlotOrder) {
  // Stored in the reverse of the expected order, which shows that the slot decides the order and
  // not the time of storing.
  kvtbridge::StorePending(Slot::IfShift, -500);
  kvtbridge::StorePending(Slot::Bandwidth, 6000);
  kvtbridge::StorePending(Slot::Mute, 1);
  kvtbridge::StorePending(Slot::Volume, 20);
  kvtbridge::StorePending(Slot::Mode, 4);
  kvtbridge::StorePending(Slot::Frequency, 7100000);

  // clang-format off
  const std::vector<std::pair<Word, int32_t>> expected = {
      {xrs::XRS_SET_FREQUENCY, 7100000},
      {xrs::XRS_SET_MODE, 4},
      {xrs::XRS_SET_VOLUME, 20},
      {xrs::XRS_SET_MUTE, 1},
      {xrs::XRS_SET_BANDWIDTH, 6000},
      {xrs::XRS_SET_IFSHIFT, -500},
  };
  // clang-format on
  // Any notification but PN_CLOSE hands over: table codes, 0x0B00 and unknown codes alike.
  const Word codes[] = {0x0B00, 0x1234, xrs::PNR_FREQUENCY, 0x0E09, xrs::PNR_MUTE, 0x0B00, 0x0B00};
  for (size_t i = 0; i < std::size(codes); ++i) {
    Notify(7, codes[i], 0);
    // Seven notifications meet six values, so the totals run 1 to 6 and then stay at 6: the last
    // one finds nothing to send.
    ASSERT_EQ(std::min(i + 1, expected.size()), Sent().size()) << "after notification " << i;
  }
  EXPECT_EQ(expected, Sent());
  for (int i = 0; i < kvtbridge::kSlotCount; ++i) {
    // A sent value must be replaced by its slot's empty value, or the next notification would send
    // it again.
    EXPECT_EQ(kvtbridge::EmptyValue(static_cast<Slot>(i)),
              kvtbridge::PendingValue(static_cast<Slot>(i)));
  }
}

// Three notifications are enough for three values, so empty slots in between are passed over and
// do not use up a notification.
TEST_F(HandOverTest, FrequencyVolumeAndIfShiftGoOutOverThreeNotifications) {
  kvtbridge::StorePending(Slot::Frequency, 14000000);
  kvtbridge::StorePending(Slot::Volume, 3);
  kvtbridge::StorePending(Slot::IfShift, 250);
  for (int i = 0; i < 3; ++i) Notify(7, 0x0B00, 0);
  const std::vector<std::pair<Word, int32_t>> expected = {
      {xrs::XRS_SET_FREQUENCY, 14000000}, {xrs::XRS_SET_VOLUME, 3}, {xrs::XRS_SET_IFSHIFT, 250}};
  EXPECT_EQ(expected, Sent());
}

TEST_F(HandOverTest, ASlotWrittenTwiceSendsTheSecondValue) {
  kvtbridge::StorePending(Slot::Frequency, 7000000);
  kvtbridge::StorePending(Slot::Frequency, 7050000);
  Notify(7, 0x0B00, 0);
  // The second notification shows that the first value was replaced and not queued behind the new
  // one.
  Notify(7, 0x0B00, 0);
  const std::vector<std::pair<Word, int32_t>> expected = {{xrs::XRS_SET_FREQUENCY, 7050000}};
  EXPECT_EQ(expected, Sent());
}

TEST_F(HandOverTest, EmptyValuesAreNeverSent) {
  // Each slot has its own empty value: 0 for the frequency, 999 or 999999 for the others. Storing
  // it equals storing nothing.
  kvtbridge::StorePending(Slot::Frequency, 0);
  kvtbridge::StorePending(Slot::Mode, 999);
  kvtbridge::StorePending(Slot::Volume, 999);
  kvtbridge::StorePending(Slot::Mute, 999);
  kvtbridge::StorePending(Slot::Bandwidth, 999999);
  kvtbridge::StorePending(Slot::IfShift, 999999);
  for (int i = 0; i < 3; ++i) Notify(7, 0x0B00, 0);
  EXPECT_TRUE(Sent().empty());
}

class HandOverBeforeListenerTest : public KvtTest {};

TEST_F(HandOverBeforeListenerTest, NothingLeavesWhileTheListenerHasNotRun) {
  // An instance as a start links it, but without the listener that a start runs.
  kvtbridge::PluginInstance* instance = new kvtbridge::PluginInstance;
  // Must match the handle given to Notify below, or the notification would find no instance and
  // the test would pass for the wrong reason.
  instance->hostHandle = 7;
  instance->serverCallback = server.callback();
  kvtbridge::LinkInstanceAtHead(instance);
  // The test means something only in this state, so it stops here if the listener already counts
  // as running.
  ASSERT_FALSE(kvtbridge::ListenerRunning());
  kvtbridge::StorePending(Slot::Mode, 5);
  Notify(7, 0x0B00, 0);
  Notify(7, xrs::PNR_MODE, 1);
  EXPECT_TRUE(server.Calls().empty());
  // The value is held back, not dropped, and can still go out once the listener runs.
  EXPECT_EQ(5, kvtbridge::PendingValue(Slot::Mode));
}

}  // namespace
