// What the server observes of KVTBridge's exports: the display name, the initial queries, the
// filter word, notifications and the close acknowledgement.
#include <cstring>
#include <vector>

#include "kvtbridge/listener_thread.h"
#include "kvtbridge/receiver_state.h"
#include "tests/kvtbridge/kvt_fixture.h"

using testing_support::KvtTest;
using testing_support::ServerCall;
using xrs::Word;

namespace {

// Calls the plug-in's exports and checks what comes back through three channels: the buffer or
// word written, the settings read with GetSetting, and the calls recorded by the fake server. The
// init tests need no instance; most others start one under a host handle, often clear the recorded
// start queries, then notify that handle. Settings and pending slots are reached without naming an
// instance, so instances share them, while the reference returned by a start tells the server
// which instance is calling. Hand-over cases must also mark the listener as running.
constexpr char kName[] = "KVTBridge for Tessaly";  // 21 characters and a zero

struct NameCase {
  Word cbName;
  std::string expected;  // what the buffer holds afterwards (0xAA: untouched)
};
// Without it GoogleTest prints a case as raw bytes, the string's unused (uninitialised) ones too.
void PrintTo(const NameCase& c, std::ostream* out) { *out << "cbName " << c.cbName; }

class InitNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(InitNameTest, WritesAtMostCbNameBytesAndTerminates) {
  const NameCase& c = GetParam();
  char buffer[64];
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(1u, xrsPluginInit(0x100, "server", buffer, c.cbName));
  // The length is passed because the expected text holds zeros; a plain C string comparison would
  // stop at the first one and miss the padding.
  EXPECT_EQ(c.expected, std::string(buffer, c.expected.size()));
  // Nothing past the larger of cbName and the 28 bytes the server is taken to provide.
  for (size_t i = c.expected.size(); i < sizeof buffer; ++i) {
    // With cbName 64 the expected text is 28 bytes long, so bytes 28 to 63 must still be 0xAA;
    // with cbName 0 this loop covers the whole buffer. Both sides are char, so the match holds
    // whether char is signed or not.
    ASSERT_EQ('\xAA', buffer[i]) << "byte " << i << " written";
  }
}

// The name's 21 characters and 7 zeros make 28 bytes. At cbName 22 the name and its zero fit
// exactly; at 21 the last character gives way, leaving 20 characters and the zero.
INSTANTIATE_TEST_SUITE_P(CbName, InitNameTest,
                         ::testing::Values(
                             // Room enough: the name, its zero, and zeros up to the 28-byte bound.
                             NameCase{64, std::string(kName) + std::string(7, '\0')},
                             NameCase{28, std::string(kName) + std::string(7, '\0')},
                             NameCase{22, std::string(kName, sizeof kName)},
                             // Too small: as much as fits, then a zero.
                             NameCase{21, std::string(kName, 20) + std::string(1, '\0')},
                             NameCase{5, std::string("KVTB") + std::string(1, '\0')},
                             NameCase{1, std::string(1, '\0')}, NameCase{0, std::string()}));

TEST(InitTest, NullBufferIsNotWritten) { EXPECT_EQ(1u, xrsPluginInit(0, nullptr, nullptr, 64)); }

TEST_F(KvtTest, StartSendsTheTenInitialQueriesInOrderWithContextZero) {
  const std::vector<Word> codes = {0x0800, 0x0900, 0x0C01, 0x0B00, 0x0100,
                                   0x0D00, 0x0E00, 0x0D03, 0x0E01, 0x0D01};
  // The replies must be in place before the start, which sends the queries. Each differs, so a
  // reply stored under the wrong setting shows up.
  for (size_t i = 0; i < codes.size(); ++i) server.Answer(codes[i], 1000 + static_cast<Word>(i));
  Start(7);

  std::vector<ServerCall> queries = server.CallsWithMessage(xrs::XRS_QUERY);
  ASSERT_EQ(codes.size(), queries.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(0u, queries[i].context);
    EXPECT_EQ(codes[i], queries[i].parameter) << "query " << i;
    EXPECT_EQ(0u, queries[i].size);
  }
  using kvtbridge::Setting;
  // Each entry is the setting that the query at the same index fills: 0x0800 is answered with 1000
  // and lands in Frequency, 0x0D01 with 1009 and lands in Agc.
  const Setting order[] = {
      Setting::Frequency, Setting::Mode,   Setting::Attenuator, Setting::SMeter, Setting::Power,
      Setting::Bandwidth, Setting::Volume, Setting::IfShift,    Setting::Mute,   Setting::Agc};
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(static_cast<int32_t>(1000 + i), kvtbridge::GetSetting(order[i])) << "setting " << i;
  }
}

TEST(ReceiverStateTest, ValuesAtLoad) {
  using kvtbridge::Setting;
  for (int i = 0; i < kvtbridge::kSettingCount; ++i) {
    const Setting s = static_cast<Setting>(i);
    // No start runs here, so a reply left from an earlier start in the same process would fail
    // this. IfShift begins at 0, and -1 would be an ordinary shift for it, as shifts can be
    // negative.
    EXPECT_EQ(s == Setting::IfShift ? 0 : -1, kvtbridge::GetSetting(s)) << "setting " << i;
  }
}

TEST_F(KvtTest, StartWritesTheFilterWordAndReturnsTheInstanceReference) {
  // A non-zero value beforehand shows that the start replaces the whole word instead of merging
  // its bits into what the server left there.
  filterWord = 0x12345678;
  const Word reference = Start(7);
  EXPECT_EQ(0xFFFFC4FDu, filterWord);
  EXPECT_NE(0u, reference);
  EXPECT_NE(0xFFFFFFFFu, reference);
}

struct NotificationCase {
  Word message;
  kvtbridge::Setting setting;
};

// KvtTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class NotificationTest : public KvtTest, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationTest, UpdatesItsValueOnly) {
  Start(7);
  using kvtbridge::Setting;
  int32_t before[kvtbridge::kSettingCount];
  for (int i = 0; i < kvtbridge::kSettingCount; ++i)
    before[i] = kvtbridge::GetSetting(static_cast<Setting>(i));

  // The parameter travels as an unsigned Word, 0xFFFE1DC0 here, and has to come back as -123456,
  // so this also covers the sign.
  Notify(7, GetParam().message, static_cast<Word>(-123456));

  for (int i = 0; i < kvtbridge::kSettingCount; ++i) {
    const Setting s = static_cast<Setting>(i);
    EXPECT_EQ(s == GetParam().setting ? -123456 : before[i], kvtbridge::GetSetting(s))
        << "setting " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, NotificationTest,
                         ::testing::Values(NotificationCase{0x0100, kvtbridge::Setting::Power},
                                           NotificationCase{0x0800, kvtbridge::Setting::Frequency},
                                           NotificationCase{0x0900, kvtbridge::Setting::Mode},
                                           NotificationCase{0x0B05, kvtbridge::Setting::SMeter},
                                           NotificationCase{0x0C01, kvtbridge::Setting::Attenuator},
                                           NotificationCase{0x0D00, kvtbridge::Setting::Bandwidth},
                                           NotificationCase{0x0D01, kvtbridge::Setting::Agc},
                                           NotificationCase{0x0D03, kvtbridge::Setting::IfShift},
                                           NotificationCase{0x0E00, kvtbridge::Setting::Volume},
                                           NotificationCase{0x0E01, kvtbridge::Setting::Mute}));

TEST_F(KvtTest, CodesOutsideTheTableChangeNoValue) {
  Start(7);
  // 0x0B00 queries the SMeter at the start, but its value is notified as 0x0B05; as a notification
  // 0x0B00 must leave the SMeter alone.
  for (Word code : {0x0B00u, 0x1234u, 0x0E09u, 0x0B01u}) Notify(7, code, 5);
  for (int i = 0; i < kvtbridge::kSettingCount; ++i) {
    // Zero is what the fake server replied to the unprepared queries; a 5 would mean that one of
    // the codes was stored.
    EXPECT_EQ(0, kvtbridge::GetSetting(static_cast<kvtbridge::Setting>(i))) << "setting " << i;
  }
}

TEST_F(KvtTest, UnknownHostHandleIsIgnored) {
  server.Answer(0x0800, 7000000);
  Start(7);
  // Nothing is handed over until the listener counts as running. Without this line the empty call
  // list below would prove nothing about the unknown handle.
  kvtbridge::SetListenerRunning();
  kvtbridge::StorePending(kvtbridge::Slot::Frequency, 8000000);
  server.ClearCalls();

  Notify(8, xrs::PNR_FREQUENCY, 9000000);
  Notify(8, xrs::PN_CLOSE, 0);

  EXPECT_EQ(7000000, kvtbridge::GetSetting(kvtbridge::Setting::Frequency));
  EXPECT_TRUE(server.Calls().empty());
  EXPECT_EQ(8000000, kvtbridge::PendingValue(kvtbridge::Slot::Frequency));
}

TEST_F(KvtTest, CloseAcknowledgesWithTheDisplayName) {
  const Word reference = Start(7);
  server.ClearCalls();
  Notify(7, xrs::PN_CLOSE, 0);

  const std::vector<ServerCall> calls = server.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(reference, calls[0].context);
  EXPECT_EQ(0x4000u, calls[0].message);
  EXPECT_EQ(0u, calls[0].parameter);
  // The size counts the terminating zero: 21 characters and one more byte.
  EXPECT_EQ(22u, calls[0].size);
  EXPECT_EQ(std::vector<uint8_t>(kName, kName + sizeof kName), calls[0].data);

  // The instance is gone: a second close and later notifications reach nothing.
  server.ClearCalls();
  Notify(7, xrs::PN_CLOSE, 0);
  Notify(7, xrs::PNR_FREQUENCY, 1);
  EXPECT_TRUE(server.Calls().empty());
}

// A start links its instance at the head of the list, so the older one sits behind the newer and
// its close has to unlink an entry other than the head.
TEST_F(KvtTest, CloseOfTheOlderOfTwoInstancesRemovesExactlyThatOne) {
  const Word older = Start(1);
  const Word newer = Start(2);
  ASSERT_NE(older, newer);
  kvtbridge::SetListenerRunning();

  Notify(1, xrs::PN_CLOSE, 0);
  server.ClearCalls();

  // Stored after the close, so the request is there for either handle to take: handle 1 must leave
  // it, and handle 2 must send it under its own reference. The running mark set earlier has to
  // outlast the close for that.
  kvtbridge::StorePending(kvtbridge::Slot::Mode, 4);
  Notify(1, xrs::PNR_FREQUENCY, 111);  // closed: ignored
  EXPECT_TRUE(server.Calls().empty());
  Notify(2, xrs::PNR_FREQUENCY, 222);
  EXPECT_EQ(222, kvtbridge::GetSetting(kvtbridge::Setting::Frequency));
  const std::vector<ServerCall> calls = server.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(newer, calls[0].context);
  EXPECT_EQ(xrs::XRS_SET_MODE, calls[0].message);
}

// A pending slot belongs to no instance: whichever is notified next takes the value and sends it
// with its own reference. So 10 goes out under the first and 20 under the second.
TEST_F(KvtTest, EachInstanceHandsOverWithItsOwnReference) {
  const Word first = Start(1);
  const Word second = Start(2);
  kvtbridge::SetListenerRunning();
  server.ClearCalls();

  kvtbridge::StorePending(kvtbridge::Slot::Volume, 10);
  Notify(1, xrs::CODE_0B00, 0);
  kvtbridge::StorePending(kvtbridge::Slot::Volume, 20);
  Notify(2, xrs::CODE_0B00, 0);

  const std::vector<ServerCall> calls = server.Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(first, calls[0].context);
  EXPECT_EQ(10u, calls[0].parameter);
  EXPECT_EQ(second, calls[1].context);
  EXPECT_EQ(20u, calls[1].parameter);
}

TEST_F(KvtTest, CloseNeverHandsOverAWaitingRequest) {
  const Word first = Start(1);
  kvtbridge::SetListenerRunning();
  kvtbridge::StorePending(kvtbridge::Slot::Frequency, 7100000);
  server.ClearCalls();
  Notify(1, xrs::PN_CLOSE, 0);
  // The acknowledgement is the only call, so the frequency stored above was neither sent with the
  // close nor ahead of it.
  ASSERT_EQ(1u, server.Calls().size());
  EXPECT_EQ(0x4000u, server.Calls()[0].message);

  // It waits for the first notification of an instance started later.
  const Word second = Start(2);
  EXPECT_NE(0u, second);
  (void)first;
  // Drops the queries of the second start, leaving the hand-over as the only call to count.
  server.ClearCalls();
  Notify(2, xrs::CODE_0B00, 0);
  ASSERT_EQ(1u, server.Calls().size());
  EXPECT_EQ(xrs::XRS_SET_FREQUENCY, server.Calls()[0].message);
  EXPECT_EQ(7100000u, server.Calls()[0].parameter);
}

// True passes a real pointer for that argument, false passes null.
struct NullArgumentsCase {
  bool receiverInfo;
  bool callback;
  bool filter;
};

class NullStartArgumentsTest : public KvtTest,
                               public ::testing::WithParamInterface<NullArgumentsCase> {};

TEST_P(NullStartArgumentsTest, StartAndLaterCallsDoNotCrash) {
  const NullArgumentsCase& c = GetParam();
  const xrs::ServerCallback callback = c.callback ? server.callback() : nullptr;
  const Word reference =
      Start(5, c.receiverInfo ? info.data() : nullptr, c.filter ? &filterWord : nullptr, callback);
  EXPECT_NE(0xFFFFFFFFu, reference);
  kvtbridge::SetListenerRunning();
  // With a request waiting and the listener marked as running, the next notification reaches the
  // hand-over even when the callback is null.
  kvtbridge::StorePending(kvtbridge::Slot::Mute, 1);
  Notify(5, xrs::PNR_MUTE, 1);
  EXPECT_EQ(1, kvtbridge::GetSetting(kvtbridge::Setting::Mute));
  Notify(5, xrs::PN_CLOSE, 0);
  // The fixture's destructor calls this again, so ending twice has to be harmless too.
  xrsPluginDone();
}

INSTANTIATE_TEST_SUITE_P(Arguments, NullStartArgumentsTest,
                         ::testing::Values(NullArgumentsCase{false, true, true},
                                           NullArgumentsCase{true, false, true},
                                           NullArgumentsCase{true, true, false},
                                           NullArgumentsCase{false, false, false}));

}  // namespace
