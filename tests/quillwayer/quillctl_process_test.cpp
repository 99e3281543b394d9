// Two real processes: this one loads the built plug-in library as the server does and sends it its
// periodic notification; quillctl, run as a child process, steers the receiver through the block.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "quillwayer/shared_block.h"
#include "tests/e2e/child_program.h"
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
    // The server reports the receiver on, as it does at every signal level.
    notify(kHost, xrs::PN_POWER, 1, 0, 0);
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
  // The same, with what it printed.
  int Quillctl(std::vector<std::string> arguments, std::string* output) {
    arguments.insert(arguments.begin(), QUILLCTL_PROGRAM);
    return e2e::RunProgram(arguments, 60000, output);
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
  server.Answer(xrs::PNR_FREQUENCY, 7100000);  // the receiver has what it was asked for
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
  server.Answer(xrs::PNR_MODE, 5);  // the receiver has what it was asked for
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

// The server closes, ends and unloads the plug-in while an outside program holds the block open
// with a request written, then loads and starts it again: the server lives on, the outside view
// stays readable, and the new start carries out the outside program's next request.
TEST_F(QuillctlProcessTest, UnloadWithTheBlockHeldOpenOutsideThenServeAgain) {
  xrs::PluginDoneFn done =
      reinterpret_cast<xrs::PluginDoneFn>(platform::FindSymbol(library, xrs::kExportDone));
  ASSERT_NE(nullptr, done);
  StartReceiver("DDC");
  notify(kHost, xrs::CODE_0B00, 0, 0, 0);
  platform::SharedMapping outside = platform::OpenSharedMapping(product + ".exe", 88);
  ASSERT_NE(nullptr, outside.view);
  auto* held = static_cast<volatile quillwayer::SharedBlock*>(outside.view);
  held->frequencyRequest = 7100000;  // written, not yet carried out
  notify(kHost, xrs::PN_CLOSE, 0, 0, 0);
  started = false;
  done();
  platform::FreeLibraryFile(library);
  library = nullptr;
  EXPECT_FALSE(platform::LibraryStillLoaded(QUILLWAYER_LIBRARY));
  EXPECT_EQ(7100000u, held->frequencyRequest);
  platform::CloseSharedMapping(outside);

  SetUp();
  server.ClearCalls();
  StartReceiver("DDC");
  outside = platform::OpenSharedMapping(product + ".exe", 88);
  ASSERT_NE(nullptr, outside.view);
  static_cast<volatile quillwayer::SharedBlock*>(outside.view)->frequencyRequest = 7200000;
  for (int i = 0; i < 200 && Sent(xrs::XRS_SET_FREQUENCY).empty(); ++i) {
    notify(kHost, xrs::CODE_0B00, 0, 0, 0);
  }
  ASSERT_EQ(1u, Sent(xrs::XRS_SET_FREQUENCY).size());
  EXPECT_EQ(7200000u, Sent(xrs::XRS_SET_FREQUENCY)[0].parameter);
  platform::CloseSharedMapping(outside);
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
                      UsageCase{"VolumeNegative", {"--name", "@", "volume", "-1"}},
                      UsageCase{"BandwidthZero", {"--name", "@", "bandwidth", "0"}},
                      UsageCase{"BandwidthPastTheBound", {"--name", "@", "bandwidth", "4000001"}},
                      UsageCase{"UnknownShortOption", {"-x", "--name", "@", "show"}},
                      UsageCase{"MuteValue", {"--name", "@", "mute", "yes"}},
                      UsageCase{"BadTimeout", {"--name", "@", "--timeout", "x", "refresh"}},
                      UsageCase{"TimeoutNegative", {"--name", "@", "--timeout", "-1", "refresh"}},
                      UsageCase{"TimeoutPastTheBound",
                                {"--name", "@", "--timeout", "3600.5", "refresh"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// What quillctl says and how it exits once the plug-in has taken a request: the receiver's
// setting read back after a refresh, a refusal told from a success.
struct ReadBackCase {
  const char* name;
  std::vector<std::string> command;
  bool receiverOff;
  int exitCode;
  const char* line;
};
void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }
class QuillctlReadBackTest : public QuillctlProcessTest,
                             public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(QuillctlReadBackTest, ReportsWhatTheReceiverHas) {
  const ReadBackCase& c = GetParam();
  // A receiver of 9 kHz to 50 MHz with volumes up to 30, tuned to 7 MHz, in AM, at volume 12 and
  // 6 kHz bandwidth; this fake one keeps its settings whatever it is sent.
  info.FrequencyRange(9, 50000).MaxVolume(30);
  StartReceiver("DDC");
  server.Answer(xrs::PNR_FREQUENCY, 7000000);
  server.Answer(xrs::PNR_MODE, 1);
  server.Answer(xrs::PNR_VOLUME, 12);
  server.Answer(xrs::PNR_BANDWIDTH, 6000);
  notify(kHost, xrs::PNR_FREQUENCY, 7000000, 0, 0);
  if (c.receiverOff) notify(kHost, xrs::PN_POWER, 0, 0, 0);
  StartTicks();
  std::vector<std::string> arguments = {"--name", product + ".exe", "--timeout", "20"};
  arguments.insert(arguments.end(), c.command.begin(), c.command.end());
  std::string output;
  EXPECT_EQ(c.exitCode, Quillctl(arguments, &output)) << output;
  EXPECT_NE(std::string::npos, output.find(c.line)) << output;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, QuillctlReadBackTest,
    ::testing::Values(
        ReadBackCase{"FrequencyTheReceiverHas",
                     {"freq", "7000000"},
                     false,
                     0,
                     "frequency 7000000 Hz: done, the receiver has 7000000 Hz"},
        ReadBackCase{"FrequencyOutsideTheRange",
                     {"freq", "60000000"},
                     false,
                     3,
                     "frequency 60000000 Hz: refused, the receiver has 7000000 Hz"},
        ReadBackCase{"FrequencyWhileOff",
                     {"freq", "7100000"},
                     true,
                     3,
                     "frequency 7100000 Hz: refused, the receiver has 7000000 Hz (the receiver "
                     "is off)"},
        ReadBackCase{
            "ModeTheReceiverHas", {"mode", "am"}, false, 0, "mode AM: done, the receiver has AM"},
        ReadBackCase{"ModeTheReceiverDidNotTake",
                     {"mode", "usb"},
                     false,
                     3,
                     "mode USB: refused, the receiver has AM"},
        ReadBackCase{"VolumeAboveTheMaximum",
                     {"volume", "99"},
                     false,
                     3,
                     "volume 99: refused, the receiver has 12"},
        ReadBackCase{"BandwidthTheReceiverHas",
                     {"bandwidth", "6000"},
                     false,
                     0,
                     "bandwidth 6000 Hz: done, the receiver has 6000 Hz"},
        ReadBackCase{
            "MuteWhileOff", {"mute", "on"}, true, 3, "mute on: refused (the receiver is off)"},
        ReadBackCase{"Mute", {"mute", "off"}, false, 0, "mute off: done"}),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(QuillctlProcessTest, HelpWithEitherOptionPrintsTheUsageAndExitStatuses) {
  for (const char* option : {"-h", "--help"}) {
    std::string output;
    EXPECT_EQ(0, Quillctl({option}, &output)) << option;
    EXPECT_EQ(0u, output.find("usage: quillctl")) << output;
    EXPECT_NE(std::string::npos, output.find("3 refused")) << output;
  }
}

TEST_F(QuillctlProcessTest, ShowReadsTheBlock) {
  StartReceiver("DDC");
  notify(kHost, xrs::PNR_FREQUENCY, 7100000, 0, 0);
  std::string output;
  EXPECT_EQ(0, Quillctl({"--name", product + ".exe", "show"}, &output));
  // Fields the plug-in reads only at a refresh are marked; those notifications keep are not.
  for (const char* line :
       {"  frequency         7100000 Hz (7.100000 MHz)", "  volume            0  [refresh]",
        "  attenuator        0  [refresh]", "  mode              0 (CW)"}) {
    EXPECT_NE(std::string::npos, output.find(line)) << line << output;
  }
}

}  // namespace
}  // namespace testing_support
