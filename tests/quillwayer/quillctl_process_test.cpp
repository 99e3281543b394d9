// Two real processes: this one loads the built plug-in library as the server does and sends it its
// periodic notification; quillctl, run as a child process, steers the receiver through the block.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "quillwayer/shared_block.h"
#include "tests/support/fake_server.h"
#include "xrs/xrs_contract.h"

namespace testing_support {
namespace {

constexpr xrs::Word kHost = 0x2468;

class QuillctlProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = platform::LoadLibraryFile(QUILLWAYER_LIBRARY);
    ASSERT_NE(nullptr, library) << QUILLWAYER_LIBRARY << ": " << platform::LastLibraryError();
    start = reinterpret_cast<xrs::PluginStartFn>(platform::FindSymbol(library, xrs::kExportStart));
    notify =
        reinterpret_cast<xrs::PluginNotifyFn>(platform::FindSymbol(library, xrs::kExportNotify));
    ASSERT_NE(nullptr, start);
    ASSERT_NE(nullptr, notify);
  }
  void TearDown() override {
    StopTicks();
    if (started) notify(kHost, xrs::PN_CLOSE, 0, 0, 0);
    if (library != nullptr) platform::FreeLibraryFile(library);
  }

  // Starts the plug-in for a receiver whose block name is unique to this process.
  void StartReceiver(const std::string& model, const std::string& prefix = "") {
    product = prefix + "qwproc-" + std::to_string(platform::CurrentProcessId());
    info.ProductName(product).ModelText(model);
    xrs::Word filter = 0;
    ASSERT_EQ(kHost, start(kHost, info.data(), server.callback(), &filter));
    started = true;
  }
  // The server's periodic notification, from its own thread, as long as the test runs.
  void StartTicks() {
    ticking = true;
    ticker = std::thread([this] {
      while (ticking) {
        notify(kHost, xrs::CODE_0B00, 0, 0, 0);
        platform::SleepMs(10);
      }
    });
  }
  void StopTicks() {
    ticking = false;
    if (ticker.joinable()) ticker.join();
  }
  int Quillctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUILLCTL_PROGRAM);
    return platform::RunProgram(arguments);
  }
  std::vector<ServerCall> Sent(xrs::Word message) { return server.CallsWithMessage(message); }

  FakeServer server;
  ReceiverInfoBuilder info;
  platform::LibraryHandle library = nullptr;
  xrs::PluginStartFn start = nullptr;
  xrs::PluginNotifyFn notify = nullptr;
  bool started = false;
  std::string product;
  std::atomic<bool> ticking{false};
  std::thread ticker;
};

TEST_F(QuillctlProcessTest, ChangesTheFrequencyOfADdcReceiver) {
  StartReceiver("DDC");
  StartTicks();
  EXPECT_EQ(0, Quillctl({"--name", product + ".exe", "--timeout", "20", "freq", "7100000"}));
  StopTicks();
  ASSERT_EQ(1u, Sent(xrs::XRS_SET_FREQUENCY).size());
  EXPECT_EQ(7100000u, Sent(xrs::XRS_SET_FREQUENCY)[0].parameter);
  platform::SharedMapping view = platform::OpenSharedMapping(product + ".exe", 88);
  ASSERT_NE(nullptr, view.view);
  // (frequency itself may already show a periodic re-read from the fake receiver)
  EXPECT_EQ(0u, static_cast<quillwayer::SharedBlock*>(view.view)->frequencyRequest);
  platform::CloseSharedMapping(view);
}

// A G313 is found under its plain product name, which --receiver gives as well.
TEST_F(QuillctlProcessTest, ChangesTheModeOfAClassicReceiverByModel) {
  StartReceiver("WR-G313e", "G313-");
  StartTicks();
  EXPECT_EQ(0, Quillctl({"--receiver", product, "--timeout", "20", "mode", "usb"}));
  EXPECT_EQ(0, Quillctl({"--receiver", product, "--timeout", "20", "mute", "on"}));
  StopTicks();
  ASSERT_EQ(1u, Sent(xrs::XRS_SET_MODE).size());
  EXPECT_EQ(5u, Sent(xrs::XRS_SET_MODE)[0].parameter);
  ASSERT_EQ(1u, Sent(xrs::XRS_SET_MUTE).size());
  EXPECT_EQ(1u, Sent(xrs::XRS_SET_MUTE)[0].parameter);
}

// Without the server's notifications nothing is carried out: quillctl says so and withdraws the
// request, so that it does not happen later by surprise.
TEST_F(QuillctlProcessTest, RequestNotTakenInTimeIsReportedAndWithdrawn) {
  StartReceiver("DDC");
  EXPECT_EQ(1, Quillctl({"--name", product + ".exe", "--timeout", "0.2", "freq", "7100000"}));
  EXPECT_EQ(1, Quillctl({"--name", product + ".exe", "--timeout", "0.2", "volume", "7"}));
  notify(kHost, xrs::CODE_0B00, 0, 0, 0);
  EXPECT_TRUE(Sent(xrs::XRS_SET_FREQUENCY).empty());
  EXPECT_TRUE(Sent(xrs::XRS_SET_VOLUME).empty());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;  // "@" stands for the block's name
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
class QuillctlUsageTest : public QuillctlProcessTest,
                          public ::testing::WithParamInterface<UsageCase> {};

TEST_P(QuillctlUsageTest, ExitsWith2AndTouchesNothing) {
  StartReceiver("DDC");
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string& a : arguments) {
    if (a == "@") a = product + ".exe";
  }
  EXPECT_EQ(2, Quillctl(arguments));
  notify(kHost, xrs::CODE_0B00, 0, 0, 0);
  EXPECT_TRUE(server.Calls().empty());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, QuillctlUsageTest,
    ::testing::Values(UsageCase{"NoBlock", {"--name", "qwproc-no-such-block.exe", "freq", "1"}},
                      UsageCase{"NoName", {"show"}},
                      UsageCase{"UnknownCommand", {"--name", "@", "tune", "1"}},
                      UsageCase{"UnknownMode", {"--name", "@", "mode", "XYZ"}},
                      UsageCase{"ModeIndexOutOfRange", {"--name", "@", "mode", "21"}},
                      UsageCase{"FrequencyZero", {"--name", "@", "freq", "0"}},
                      UsageCase{"FrequencyTooLarge", {"--name", "@", "freq", "4294967296"}},
                      UsageCase{"FrequencyNotANumber", {"--name", "@", "freq", "7.1M"}},
                      UsageCase{"VolumeTooLarge", {"--name", "@", "volume", "2147483648"}},
                      UsageCase{"MuteValue", {"--name", "@", "mute", "yes"}},
                      UsageCase{"BadTimeout", {"--name", "@", "--timeout", "x", "refresh"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_F(QuillctlProcessTest, ShowReadsTheBlock) {
  StartReceiver("DDC");
  notify(kHost, xrs::PNR_FREQUENCY, 7100000, 0, 0);
  EXPECT_EQ(0, Quillctl({"--name", product + ".exe", "show"}));
}

}  // namespace
}  // namespace testing_support
