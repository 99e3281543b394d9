// xrs-sim as users run it: a separate process with the built plug-ins, driven through its standard
// input, the remote-control port, the shared block and quillctl.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "platform/port_holder.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/e2e/child_program.h"
#include "tests/support/progress_wait.h"
#include "tests/support/temp_directory.h"
#include "xrs/xrs_contract.h"

namespace e2e {
namespace {

// How long xrs-sim may show no progress (tests/support/progress_wait.h).
const uint32_t kTimeoutMs = testing_support::NoProgressMs();
// Kept as text because it goes straight onto the xrs-sim command line after --tick, an option that
// takes milliseconds.
const char kTick[] = "30";
const std::string kPortText = std::to_string(kvtbridge::kPort);

std::string Sim() { return BuiltFile(XRS_SIM_FILE); }
std::string KvtBridgePlugin() { return BuiltFile(KVTBRIDGE_FILE); }
std::string QuillwayerPlugin() { return BuiltFile(QUILLWAYER_FILE); }
std::string Quillctl() { return BuiltFile(QUILLCTL_FILE); }

// The shared block as an outside program sees it: 32-bit words at fixed offsets.
class SharedBlockView {
 public:
  // Tries to open the block every 100 ms, since the program that provides it may not have done so
  // yet. A constructor cannot report failure, so a block that never appears leaves the view null,
  // and callers must check open() before they read or write.
  explicit SharedBlockView(const std::string& name) {
    for (uint32_t waited = 0; mapping_.view == nullptr && waited < kTimeoutMs; waited += 100) {
      mapping_ = platform::OpenSharedMapping(name, kSize);
      if (mapping_.view == nullptr) platform::SleepMs(100);
    }
  }
  ~SharedBlockView() {
    if (mapping_.view != nullptr) platform::CloseSharedMapping(mapping_);
  }
  bool open() const { return mapping_.view != nullptr; }
  // The offset is in bytes and must be a multiple of 4 below kSize: kFrequency, 48, becomes word
  // 12. The volatile access makes each poll load the word from memory again, because another
  // process changes it behind the compiler's back.
  xrs::Word Read(size_t offset) const {
    return reinterpret_cast<volatile const xrs::Word*>(mapping_.view)[offset / 4];
  }
  void Write(size_t offset, xrs::Word value) {
    reinterpret_cast<volatile xrs::Word*>(mapping_.view)[offset / 4] = value;
  }
  // Waits until the word at `offset` holds `expected`; the last value read.
  xrs::Word WaitFor(size_t offset, xrs::Word expected) const {
    // Polls every 20 ms. On a timeout the caller gets the value actually held instead of a plain
    // false, so a failed EXPECT_EQ prints what the block contained.
    for (uint32_t waited = 0; Read(offset) != expected && waited < kTimeoutMs; waited += 20) {
      platform::SleepMs(20);
    }
    return Read(offset);
  }
  // 22 words of 4 bytes; the last one, at offset 84, is the one QuillctlOutcomeTest reads to see
  // the receiver go off.
  static constexpr size_t kSize = 88;
  static constexpr size_t kMode = 0, kFrequency = 48, kCommandFlags = 80;

 private:
  platform::SharedMapping mapping_;
};

// Base of the tests that need a running server. The usual order is StartSim, connect, exchange
// commands, close the client, Quit; googletest builds a new fixture for each test, so neither
// process nor connection carries over from one test to the next.
class XrsSimTest : public ::testing::Test {
 protected:
  // Starts xrs-sim with these plug-ins and waits until every one of them has started.
  void StartSim(const std::string& receiver, const std::vector<std::string>& plugins,
                ChildProgram& sim) {
    std::vector<std::string> commandLine = {Sim(),    "--receiver", receiver,
                                            "--tick", kTick,        "--close-about"};
    commandLine.insert(commandLine.end(), plugins.begin(), plugins.end());
    // A failed ASSERT leaves only this helper, not the test that called it. The test then runs on
    // to its own next assertion, which is why the server's output is attached to the messages here
    // and below.
    ASSERT_TRUE(sim.Start(commandLine));
    ASSERT_TRUE(sim.WaitForOutput("xrs-sim: running", kTimeoutMs)) << sim.Output();
  }
  // For the usual case of one server; a test that runs a second one passes its own ChildProgram to
  // the other overload.
  void StartSim(const std::string& receiver, const std::vector<std::string>& plugins) {
    StartSim(receiver, plugins, sim);
  }
  // "quit", then the plug-ins close and xrs-sim ends with 0.
  void Quit(ChildProgram& program) {
    // Tests that check the order of output lines, or that some text is absent, call this first, so
    // that they look at the output of a server that has ended.
    program.SendLine("quit");
    EXPECT_EQ(program.WaitForExit(kTimeoutMs), 0) << program.Output();
  }

  ChildProgram sim;
  LineClient client;
};

// ---- Remote control over TCP ------------------------------------------------------------------

TEST_F(XrsSimTest, SetFreqReachesTheReceiverAndGetFreqAnswersTheNewFrequency) {
  StartSim("G33DDC", {KvtBridgePlugin()});
  ASSERT_TRUE(client.Connect(kTimeoutMs));
  EXPECT_EQ(client.Command("GET FREQ"), "9650000");
  EXPECT_EQ(client.Command("SET FREQ 7100000"), "OK");
  EXPECT_TRUE(
      sim.WaitForOutput("KVTBridge: XRS_SET_FREQUENCY 7100000 -> frequency 7100000 Hz", kTimeoutMs))
      << sim.Output();
  // Polled, not asked once: the OK above says that the request was taken, while GET FREQ changes
  // only after the receiver has reported its new frequency.
  EXPECT_EQ(client.PollFor("GET FREQ", "7100000", kTimeoutMs), "7100000");
  client.Close();
  Quit(sim);
}

// One set command followed along its whole way: sent by a client, shown by xrs-sim, read back by a
// query. The name becomes part of the googletest test name, so it must be unique in the suite and
// hold only letters and digits.
struct SetCase {
  const char* name;
  const char* command;
  const char* simLine;  // what xrs-sim shows when the request reaches the receiver
  const char* query;
  const char* answer;  // the query's answer once the receiver has reported the change
};

// googletest finds this overload through the argument's namespace and prints the command for a
// failing case; without it the struct would be shown as raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.command; }

// WithParamInterface adds the parameter to a fixture that already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class SetCommandTest : public XrsSimTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetCommandTest, ReachesTheReceiverAndComesBack) {
  const SetCase& c = GetParam();
  StartSim("G33DDC", {KvtBridgePlugin()});
  ASSERT_TRUE(client.Connect(kTimeoutMs));
  // OK does not promise the value as it was sent: SET VOLUME 500 gets OK, reaches the receiver as
  // 30 and reads back as 30. Likewise "usb" goes out as mode number 5 and comes back as USB.
  EXPECT_EQ(client.Command(c.command), "OK");
  EXPECT_TRUE(sim.WaitForOutput(c.simLine, kTimeoutMs)) << sim.Output();
  EXPECT_EQ(client.PollFor(c.query, c.answer, kTimeoutMs), c.answer);
  client.Close();
  Quit(sim);
}

// The G33DDC profile: volume 0 to 30, IF shift up to 5000 Hz.
INSTANTIATE_TEST_SUITE_P(
    XrsSim, SetCommandTest,
    ::testing::Values(
        SetCase{"Mode", "SET MODE usb", "KVTBridge: XRS_SET_MODE 5 -> mode USB", "GET MODE", "USB"},
        SetCase{"VolumeAboveMaximum", "SET VOLUME 500", "KVTBridge: XRS_SET_VOLUME 30 -> volume 30",
                "GET VOLUME", "30"},
        SetCase{"Mute", "SET MUTE 1", "KVTBridge: XRS_SET_MUTE 1 -> mute 1", "GET MUTE", "1"},
        SetCase{"Bandwidth", "SET BANDWIDTH 2400",
                "KVTBridge: XRS_SET_BANDWIDTH 2400 -> bandwidth 2400 Hz", "GET BANDWIDTH", "2400"},
        SetCase{"IfShift", "SET IF SHIFT -500",
                "KVTBridge: XRS_SET_IFSHIFT -500 -> IF shift -500 Hz", "GET IF SHIFT", "-500"}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

TEST_F(XrsSimTest, TheOperatorsChangesReachTheClients) {
  StartSim("G305", {KvtBridgePlugin()});
  ASSERT_TRUE(client.Connect(kTimeoutMs));
  EXPECT_EQ(client.Command("GET RECEIVER"), "G305");
  // These lines play the operator at the receiver, so no client has asked for the changes. The
  // test does not wait for xrs-sim's own output but polls over TCP, which shows that the plug-in
  // passes on changes it did not start.
  sim.SendLine("freq 14200000");
  sim.SendLine("mode lsb");
  EXPECT_EQ(client.PollFor("GET FREQ", "14200000", kTimeoutMs), "14200000");
  EXPECT_EQ(client.PollFor("GET MODE", "LSB", kTimeoutMs), "LSB");
  sim.SendLine("power 0");
  EXPECT_EQ(client.PollFor("GET POWER", "0", kTimeoutMs), "0");
  client.Close();
  Quit(sim);
}

TEST_F(XrsSimTest, ThePortIsFreeAgainOnceTheServerHasClosedThePlugin) {
  StartSim("G33DDC", {KvtBridgePlugin()});
  ASSERT_TRUE(client.Connect(kTimeoutMs));
  EXPECT_EQ(client.Command("GET FREQ"), "9650000");
  client.Close();
  Quit(sim);
  EXPECT_NE(sim.Output().find("KVTBridge: acknowledges PN_CLOSE"), std::string::npos);

  // A second process object, because the first still holds the ended server's output. The other
  // receiver name proves who answers: G39DDC can only come from the new server, not from the one
  // that used the port before.
  ChildProgram second;
  StartSim("G39DDC", {KvtBridgePlugin()}, second);
  ASSERT_TRUE(client.Connect(kTimeoutMs)) << second.Output();
  EXPECT_EQ(client.Command("GET RECEIVER"), "G39DDC");
  client.Close();
  Quit(second);
}

// ---- The shared block and quillctl ------------------------------------------------------------

struct ReceiverCase {
  // The block is named after the receiver with ".exe" added, so G305 and G33DDC each have a block
  // of their own.
  const char* receiver;
  const char* blockName;
};

void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.receiver; }

class QuillctlTest : public XrsSimTest, public ::testing::WithParamInterface<ReceiverCase> {};

TEST_P(QuillctlTest, ChangesFrequencyAndModeAndTheBlockFollows) {
  const ReceiverCase& c = GetParam();
  StartSim(c.receiver, {QuillwayerPlugin()});
  SharedBlockView block(c.blockName);
  ASSERT_TRUE(block.open()) << c.blockName;

  std::string output;
  // Each request is checked in three places: quillctl's exit code, the line xrs-sim shows when the
  // receiver carries it out, and the word in the block that follows the receiver.
  EXPECT_EQ(
      RunProgram({Quillctl(), "--receiver", c.receiver, "freq", "7100000"}, kTimeoutMs, &output), 0)
      << output;
  EXPECT_TRUE(sim.WaitForOutput(
      "MERVO-XRS-quillwayer: XRS_SET_FREQUENCY 7100000 -> frequency 7100000 Hz", kTimeoutMs))
      << sim.Output();
  EXPECT_EQ(block.WaitFor(SharedBlockView::kFrequency, 7100000), 7100000u);

  EXPECT_EQ(RunProgram({Quillctl(), "--receiver", c.receiver, "mode", "USB"}, kTimeoutMs, &output),
            0)
      << output;
  EXPECT_TRUE(sim.WaitForOutput("MERVO-XRS-quillwayer: XRS_SET_MODE 5 -> mode USB", kTimeoutMs))
      << sim.Output();
  // The block holds the mode as a number, so the USB given to quillctl by name appears here as 5,
  // the same number as in the XRS_SET_MODE line.
  EXPECT_EQ(block.WaitFor(SharedBlockView::kMode, 5), 5u);
  Quit(sim);
}

INSTANTIATE_TEST_SUITE_P(XrsSim, QuillctlTest,
                         ::testing::Values(ReceiverCase{"G305", "G305.exe"},
                                           ReceiverCase{"G33DDC", "G33DDC.exe"}),
                         [](const ::testing::TestParamInfo<ReceiverCase>& info) {
                           return std::string(info.param.receiver);
                         });

// What quillctl tells a user once the plug-in has taken a request: what the receiver has, and a
// refusal (exit 3) told from a success. The G33DDC tunes 9 kHz to 50 MHz, volume up to 30 (15 at
// start), 9.65 MHz at start.
struct QuillctlOutcomeCase {
  // The operator's line sets the scene, the command holds the arguments after quillctl's common
  // options, and the last field need only occur somewhere in its output.
  const char* name;
  const char* operatorLine;  // typed at xrs-sim first; empty: none
  std::vector<std::string> command;
  int exitCode;
  const char* line;
};
void PrintTo(const QuillctlOutcomeCase& c, std::ostream* os) { *os << c.name; }
class QuillctlOutcomeTest : public XrsSimTest,
                            public ::testing::WithParamInterface<QuillctlOutcomeCase> {};

TEST_P(QuillctlOutcomeTest, SaysWhatTheReceiverHas) {
  const QuillctlOutcomeCase& c = GetParam();
  StartSim("G33DDC", {QuillwayerPlugin()});
  SharedBlockView block("G33DDC.exe");
  ASSERT_TRUE(block.open());
  // The wait keeps quillctl from running before the receiver's new state is in the block, where it
  // could still find the receiver on. It expects the word at offset 84 to become 0, so a case with
  // an operator line other than "power 0" would need a different wait.
  if (std::strlen(c.operatorLine) != 0) {
    sim.SendLine(c.operatorLine);
    EXPECT_EQ(block.WaitFor(84, 0), 0u) << "the block shows the receiver off";
  }
  std::vector<std::string> commandLine = {Quillctl(), "--receiver", "G33DDC", "--timeout", "10"};
  commandLine.insert(commandLine.end(), c.command.begin(), c.command.end());
  std::string output;
  EXPECT_EQ(RunProgram(commandLine, kTimeoutMs, &output), c.exitCode) << output;
  EXPECT_NE(output.find(c.line), std::string::npos) << output;
  Quit(sim);
}

// A refusal leaves the start value in place: 60000000 Hz is above 50 MHz, so the receiver still
// has 9650000 Hz, and volume 99 is above 30, so it stays at 15. This differs from the TCP side,
// where a volume of 500 is lowered to 30 and accepted. The two cases with the receiver off use
// values that would otherwise be valid, so that only the power state can cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    XrsSim, QuillctlOutcomeTest,
    ::testing::Values(
        QuillctlOutcomeCase{"FrequencyDone",
                            "",
                            {"freq", "7100000"},
                            0,
                            "frequency 7100000 Hz: done, the receiver has 7100000 Hz"},
        QuillctlOutcomeCase{"FrequencyOutsideTheRange",
                            "",
                            {"freq", "60000000"},
                            3,
                            "frequency 60000000 Hz: refused, the receiver has 9650000 Hz"},
        QuillctlOutcomeCase{"FrequencyWhileOff",
                            "power 0",
                            {"freq", "7000000"},
                            3,
                            "frequency 7000000 Hz: refused, the receiver has 9650000 Hz (the "
                            "receiver is off)"},
        QuillctlOutcomeCase{"VolumeAboveTheMaximum",
                            "",
                            {"volume", "99"},
                            3,
                            "volume 99: refused, the receiver has 15"},
        QuillctlOutcomeCase{
            "VolumeDone", "", {"volume", "20"}, 0, "volume 20: done, the receiver has 20"},
        QuillctlOutcomeCase{
            "ModeDone", "", {"mode", "lsb"}, 0, "mode LSB: done, the receiver has LSB"},
        QuillctlOutcomeCase{"MuteWhileOff",
                            "power 0",
                            {"mute", "on"},
                            3,
                            "mute on: refused (the receiver is off)"}),
    [](const ::testing::TestParamInfo<QuillctlOutcomeCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(XrsSimTest, BothPluginsServeOneReceiverAtOnce) {
  StartSim("G33DDC", {KvtBridgePlugin(), QuillwayerPlugin()});
  SharedBlockView block("G33DDC.exe");
  ASSERT_TRUE(block.open());
  ASSERT_TRUE(client.Connect(kTimeoutMs));

  // A TCP client's change reaches the receiver, whose notification reaches the block.
  EXPECT_EQ(client.Command("SET FREQ 7100000"), "OK");
  EXPECT_EQ(block.WaitFor(SharedBlockView::kFrequency, 7100000), 7100000u);

  // An outside program's request through the block reaches the receiver, and the TCP client sees
  // it.
  block.Write(SharedBlockView::kMode, 4);
  // Bit 0 asks for the mode to be applied. The other bits are read and written back, so that no
  // other pending request is dropped.
  block.Write(SharedBlockView::kCommandFlags, block.Read(SharedBlockView::kCommandFlags) | 1);
  EXPECT_TRUE(sim.WaitForOutput("MERVO-XRS-quillwayer: XRS_SET_MODE 4 -> mode LSB", kTimeoutMs))
      << sim.Output();
  EXPECT_EQ(client.PollFor("GET MODE", "LSB", kTimeoutMs), "LSB");
  client.Close();
  Quit(sim);
  // With two plug-ins loaded, both must answer the close before the server has ended properly; one
  // acknowledgement would not show that the other was asked.
  EXPECT_NE(sim.Output().find("MERVO-XRS-quillwayer: acknowledges PN_CLOSE"), std::string::npos);
  EXPECT_NE(sim.Output().find("KVTBridge: acknowledges PN_CLOSE"), std::string::npos);
}

// ---- Standard input and bad starts ------------------------------------------------------------

TEST_F(XrsSimTest, EndOfInputClosesEveryPluginAndExitsWithZero) {
  StartSim("G313", {KvtBridgePlugin()});
  // Ends the input without sending "quit", as when a pipe feeding xrs-sim runs dry; the plug-ins
  // must get the same orderly close.
  sim.CloseInput();
  EXPECT_EQ(sim.WaitForExit(kTimeoutMs), 0) << sim.Output();
  const std::string output = sim.Output();
  const size_t close = output.find("KVTBridge: PN_CLOSE");
  const size_t acknowledged =
      output.find("KVTBridge: acknowledges PN_CLOSE as \"KVTBridge for Tessaly\"");
  const size_t done = output.find("KVTBridge: xrsPluginDone");
  const size_t unloaded = output.find("KVTBridge: unloaded");
  // Asserting the last position is enough to cover all four. A text that was not found gives npos,
  // the largest size_t, which is less than nothing, so the comparison with that position on its
  // left fails.
  ASSERT_NE(unloaded, std::string::npos) << output;
  EXPECT_LT(close, acknowledged);
  EXPECT_LT(acknowledged, done);
  EXPECT_LT(done, unloaded);
}

// A session waiting for its client's next line when the server quits: xrsPluginDone ends it, so the
// library is unloaded under no thread of its own and the server neither hangs nor crashes.
TEST_F(XrsSimTest, QuitWithAClientStillConnectedUnloadsThePlugin) {
  StartSim("G33DDC", {KvtBridgePlugin()});
  ASSERT_TRUE(client.Connect(kTimeoutMs));
  EXPECT_EQ(client.Command("GET FREQ"), "9650000");
  // The client is left open on purpose, with its session waiting for another line. Closing it
  // first, as the other tests do, would end the session before the plug-in has to.
  Quit(sim);
  const std::string output = sim.Output();
  const size_t done = output.find("KVTBridge: xrsPluginDone");
  const size_t unloaded = output.find("KVTBridge: unloaded");
  ASSERT_NE(unloaded, std::string::npos) << output;
  EXPECT_LT(done, unloaded);
  EXPECT_EQ(client.Command("GET FREQ"), "(connection ended)");
}

TEST_F(XrsSimTest, ABadCommandGetsOneLineOfHelpAndTheServerGoesOn) {
  StartSim("G315", {KvtBridgePlugin()});
  // Only output after this point counts for the waits below, so text printed during the start
  // cannot pass for a reply.
  const size_t mark = sim.OutputSize();
  sim.SendLine("tune 7100000");
  EXPECT_TRUE(sim.WaitForOutput("commands: freq HZ", kTimeoutMs, mark)) << sim.Output();
  sim.SendLine("freq many");
  // The G315 takes volume 31, which the G33DDC refuses in the cases further down: the range
  // belongs to the receiver. This reply also shows that the server went on after the two bad
  // lines.
  sim.SendLine("volume 31");
  EXPECT_TRUE(sim.WaitForOutput("receiver: volume 31", kTimeoutMs, mark)) << sim.Output();
  sim.SendLine("status");
  EXPECT_TRUE(sim.WaitForOutput("receiver: G315 (serial", kTimeoutMs, mark)) << sim.Output();
  Quit(sim);
}

// A line typed at xrs-sim and the start of its answer; comparing only the start lets a case leave
// out the rest of a long message, such as the full list of mode names.
struct OperatorCase {
  const char* name;
  const char* command;
  const char* reply;  // the start of the line xrs-sim answers with
};

void PrintTo(const OperatorCase& c, std::ostream* os) { *os << c.command; }

class OperatorCommandTest : public XrsSimTest,
                            public ::testing::WithParamInterface<OperatorCase> {};

// Every refusal says why, with the range the receiver takes; the range checked is the one printed
// (the G33DDC: 9 to 50000 kHz, volume 0 to 30).
TEST_P(OperatorCommandTest, AnswersWithWhatWasDoneOrWhyNot) {
  StartSim("G33DDC", {KvtBridgePlugin()});
  // Taken before the command is sent, so that a reply arriving at once still lies after the mark.
  const size_t mark = sim.OutputSize();
  sim.SendLine(GetParam().command);
  EXPECT_TRUE(sim.WaitForOutput(GetParam().reply, kTimeoutMs, mark)) << sim.Output();
  Quit(sim);
}

// The prefix tells who answered. xrs-sim itself turns down what it cannot read, a wrong number of
// values and a volume out of range, while a well-formed frequency goes to the receiver, which
// checks it. The pairs sit on the edges: 50000000 Hz is accepted and 50000001 refused, volume 30
// accepted and 31 refused, and 8999 Hz is one below the 9 kHz limit.
INSTANTIATE_TEST_SUITE_P(
    XrsSim, OperatorCommandTest,
    ::testing::Values(
        OperatorCase{"ModeNumberBeyondTheTable", "mode 25",
                     "xrs-sim: no mode \"25\": modes are 0 to 20 or a name: CW AM FMN"},
        OperatorCase{"UnknownModeName", "mode XYZ", "xrs-sim: no mode \"XYZ\": modes are 0 to 20"},
        OperatorCase{"ModeByName", "mode lsb", "receiver: mode LSB"},
        OperatorCase{"MuteTwo", "mute 2", "xrs-sim: mute takes 0 or 1, not \"2\""},
        OperatorCase{"PowerWord", "power on", "xrs-sim: power takes 0 or 1, not \"on\""},
        OperatorCase{"NegativeVolume", "volume -1",
                     "xrs-sim: volume takes a number from 0 to 30, not \"-1\""},
        OperatorCase{"VolumeAboveMaximum", "volume 31",
                     "xrs-sim: volume takes a number from 0 to 30, not \"31\""},
        OperatorCase{"HighestVolume", "volume 30", "receiver: volume 30"},
        OperatorCase{"FrequencyWord", "freq many",
                     "xrs-sim: freq takes a frequency in Hz, from 9000 to 50000000, not \"many\""},
        OperatorCase{"OneHertzAboveTheRange", "freq 50000001",
                     "receiver: refused: 50000001 Hz is outside 9 to 50000 kHz"},
        OperatorCase{"TopOfTheRange", "freq 50000000", "receiver: frequency 50000000 Hz"},
        OperatorCase{"OneHertzBelowTheRange", "freq 8999",
                     "receiver: refused: 8999 Hz is outside 9 to 50000 kHz"},
        OperatorCase{"MissingValue", "mute", "xrs-sim: mute needs a value"},
        OperatorCase{"TwoValues", "freq 7000000 7100000",
                     "xrs-sim: freq takes one value, not \"7000000 7100000\""}),
    [](const ::testing::TestParamInfo<OperatorCase>& info) {
      return std::string(info.param.name);
    });

// Another program holds the port when xrs-sim starts: xrs-sim says so, naming the holder, and says
// again once KVTBridge serves after the holder has let go; a client then reaches KVTBridge.
TEST_F(XrsSimTest, APortHeldByAnotherProgramIsReportedAndServingOnceItIsFree) {
  // The test process itself plays the other program, which is why the message expected below
  // carries its own process number. This start-up call is paired with one NetCleanup on each way
  // out, the skip and the normal run.
  ASSERT_TRUE(platform::NetStartup());
  const platform::SocketHandle holder = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::BindAnyIPv4(holder, kvtbridge::kPort));
  ASSERT_TRUE(platform::Listen(holder, 5));
  // A process number of 0 means that the holder could not be found out. The socket is released
  // before the skip because GTEST_SKIP returns from the test at once, and the port must be free
  // for the tests that follow.
  if (platform::FindPortHolder(kvtbridge::kPort).processId == 0) {
    platform::CloseSocket(holder);
    platform::NetCleanup();
    GTEST_SKIP() << "this system (Wine) does not tell which process holds a port, so xrs-sim "
                    "cannot tell KVTBridge from another program and says nothing";
  }
  StartSim("G33DDC", {KvtBridgePlugin()});
  EXPECT_TRUE(sim.WaitForOutput("xrs-sim: KVTBridge is not serving: port " + kPortText +
                                    " is held by process " +
                                    std::to_string(platform::CurrentProcessId()),
                                kTimeoutMs))
      << sim.Output();
  platform::CloseSocket(holder);
  platform::NetCleanup();
  EXPECT_TRUE(
      sim.WaitForOutput("xrs-sim: KVTBridge is serving on port " + kPortText + " now", kTimeoutMs))
      << sim.Output();
  ASSERT_TRUE(client.Connect(kTimeoutMs));
  EXPECT_EQ(client.Command("GET FREQ"), "9650000");
  client.Close();
  Quit(sim);
}

// Nothing is said while all is well.
TEST_F(XrsSimTest, AServingPortIsNotMentioned) {
  StartSim("G33DDC", {KvtBridgePlugin()});
  ASSERT_TRUE(client.Connect(kTimeoutMs));
  EXPECT_EQ(client.Command("GET FREQ"), "9650000");
  client.Close();
  Quit(sim);
  // The bare word "serving" matches both messages, "is not serving" and "is serving on port", so
  // neither may have been printed.
  EXPECT_EQ(sim.Output().find("serving"), std::string::npos) << sim.Output();
}

// ---- KVTBridge.ini --------------------------------------------------------------------------

constexpr uint32_t kLocal1 = 0x7F000001u, kLocal2 = 0x7F000002u, kLocal3 = 0x7F000003u;

// A copy of the plug-in in a folder of its own, with or without a KVTBridge.ini beside it, and the
// logs in that folder too (xrs-sim inherits the temporary directory).
class SettingsFileTest : public XrsSimTest {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeOwnTempDirectory("kvt_ini_");
    ASSERT_FALSE(dir_.empty());
    plugin_ = (dir_ / std::filesystem::path(KvtBridgePlugin()).filename()).string();
    std::filesystem::copy_file(KvtBridgePlugin(), plugin_);
  }
  void TearDown() override { testing_support::RemoveOwnTempDirectory(dir_); }
  void WriteIni(const std::string& text) {
    std::ofstream((dir_ / "KVTBridge.ini").string(), std::ios::binary) << text;
  }
  std::string InitLog() { return Log("_INIT.csv"); }
  // The first log whose name holds `kind`.
  std::string Log(const std::string& kind) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.find(kind) == std::string::npos) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
    return std::string();
  }
  // The reply to the first of two lines sent at once; a line that gets none shows the second's.
  static std::string FirstReply(LineClient& client, const std::string& line) {
    return client.Command(line + "\nGET MUTE");
  }

  std::filesystem::path dir_;
  std::string plugin_;
};

TEST_F(SettingsFileTest, AnAllowedAddressSteersAWatcherReadsAndAnyOtherIsClosed) {
  // Three loopback addresses stand for three clients: the first may steer, the second may only
  // read, and the third is on neither list.
  WriteIni("# test\nallow = 127.0.0.1\nwatch = 127.0.0.2\n");
  StartSim("G33DDC", {plugin_});
  LineClient steering, watching, stranger;
  ASSERT_TRUE(client.Connect(kTimeoutMs));  // served once the listener is up
  ASSERT_TRUE(steering.ConnectFrom(kLocal1, kLocal1));
  EXPECT_EQ(FirstReply(steering, "SET VOLUME 7"), "OK");
  ASSERT_TRUE(watching.ConnectFrom(kLocal2, kLocal1));
  EXPECT_EQ(watching.PollFor("GET VOLUME", "7", kTimeoutMs), "7");
  EXPECT_EQ(FirstReply(watching, "SET VOLUME 3"), "0");  // no OK: the GET MUTE's reply comes first
  // Still 7: the watcher's SET VOLUME 3 was not merely left unanswered, it also changed nothing.
  EXPECT_EQ(watching.Command("GET VOLUME"), "7");
  ASSERT_TRUE(stranger.ConnectFrom(kLocal3, kLocal1));
  EXPECT_EQ(stranger.Command("GET VERSION"), "(connection ended)");
  client.Close();
  steering.Close();
  watching.Close();
  stranger.Close();
  Quit(sim);
  // The log shows the settings in effect, not the text of the file: a single address appears as a
  // /32 range, and the keys left out of the file appear with their defaults.
  EXPECT_NE(InitLog().find(",xrsPluginInit,Settings,listen 0.0.0.0:" + kPortText +
                           "; allow 127.0.0.1/32; "
                           "watch 127.0.0.2/32; backlog 5; idle_timeout off\r\n"),
            std::string::npos)
      << InitLog();
}

// What the operator meant is not known: nobody is admitted, from this computer or elsewhere, and
// the receiver application runs on.
TEST_F(SettingsFileTest, ABrokenFileAdmitsNobodyAndSaysWhy) {
  WriteIni("listen = 0.0.0.0\nallow = 10.0.0.0/33\n");
  StartSim("G33DDC", {plugin_});
  // The listener's word reaches the DEBUG log at the next notification after its start.
  const std::string notice =
      "Listener,Not Listening,KVTBridge.ini line 2: \"10.0.0.0/33\" has no prefix length";
  bool said = false;
  for (uint32_t waited = 0; !said && waited < kTimeoutMs; waited += 50) {
    said = Log("_DEBUG_").find(notice) != std::string::npos;
    if (!said) platform::SleepMs(50);
  }
  EXPECT_TRUE(said) << Log("_DEBUG_");
  LineClient here, elsewhere;
  EXPECT_FALSE(here.ConnectFrom(kLocal1, kLocal1));
  EXPECT_FALSE(elsewhere.ConnectFrom(kLocal2, kLocal2));
  Quit(sim);
  const std::string log = InitLog();
  EXPECT_NE(log.find("KVTBridge.ini line 2: \"10.0.0.0/33\" has no prefix length from 0 to 32 "
                     "after its /; KVTBridge does not listen\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(",xrsPluginInit,Settings,not listening\r\n"), std::string::npos) << log;
}

// The plug-in reads its settings on the server's thread: a FIFO under the name must not hold it.
TEST_F(SettingsFileTest, AFifoInsteadOfTheFileIsRefusedAtOnce) {
  if (!platform::MakeFifoForTesting((dir_ / "KVTBridge.ini").string())) {
    GTEST_SKIP() << "this system makes no FIFO; kvt-hub's end-to-end test gives Wine one";
  }
  StartSim("G33DDC", {plugin_});
  Quit(sim);
  EXPECT_NE(InitLog().find("KVTBridge.ini is not a plain file (a FIFO); KVTBridge does not listen"),
            std::string::npos)
      << InitLog();
}

TEST_F(SettingsFileTest, WithoutAFileEveryAddressSteersAndTheInitLogNamesNoSettings) {
  StartSim("G33DDC", {plugin_});
  ASSERT_TRUE(client.Connect(kTimeoutMs));
  LineClient other;
  ASSERT_TRUE(other.ConnectFrom(kLocal3, kLocal2));
  EXPECT_EQ(FirstReply(other, "SET VOLUME 9"), "OK");
  client.Close();
  other.Close();
  Quit(sim);
  EXPECT_EQ(InitLog().find("Settings"), std::string::npos) << InitLog();
}

TEST_F(SettingsFileTest, AnotherPortAndAnIdleTime) {
  WriteIni("port = 21686\nidle_timeout = 1\n");
  StartSim("G33DDC", {plugin_});
  LineClient idle;
  platform::SocketHandle probe = platform::kInvalidSocket;
  ASSERT_TRUE(platform::NetStartup());
  bool connected = false;
  // Uses a plain socket because LineClient goes to the usual port. The listener may not be up yet,
  // so the connection is tried repeatedly, with a new socket each time since one whose connect
  // failed is not reused.
  for (uint32_t waited = 0; !connected && waited < kTimeoutMs; waited += 100) {
    probe = platform::CreateTcpSocket();
    connected = platform::ConnectIPv4(probe, kLocal1, 21686, 1000);
    if (!connected) {
      platform::CloseSocket(probe);
      platform::SleepMs(100);
    }
  }
  ASSERT_TRUE(connected);
  // Silent: closed by the plug-in after its idle second, which the receive sees as the end.
  char byte;
  // The limit must be well above the idle second, or the receive would give up before the plug-in
  // closes the connection and the check below would pass for the wrong reason.
  platform::SetReceiveTimeout(probe, kTimeoutMs);
  // The end of the stream; Windows may reset instead.
  EXPECT_LE(platform::Recv(probe, &byte, 1), 0);
  platform::CloseSocket(probe);
  platform::NetCleanup();
  EXPECT_FALSE(idle.ConnectFrom(kLocal1, kLocal1));  // nothing on the usual port
  Quit(sim);
  // A port chosen in the file must not be mistaken for a port that could not be had, although
  // nothing listens on the usual one.
  EXPECT_EQ(sim.Output().find("not serving"), std::string::npos) << sim.Output();
}

// Arguments that must stop xrs-sim before it runs, with a part of the message it has to print.
struct BadStart {
  const char* name;
  std::vector<std::string> arguments;
  const char* message;
};

void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }

// Does without XrsSimTest, since these processes end on their own and need neither "quit" nor a
// client.
class BadStartTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, GivesAClearMessageAndExitCode2) {
  std::vector<std::string> commandLine = {Sim()};
  for (const std::string& argument : GetParam().arguments) {
    // The path of this library is known only through BuiltFile, so the case carries a marker that
    // is replaced here; the other arguments pass unchanged.
    commandLine.push_back(argument == "@not-a-plugin" ? BuiltFile(NOT_A_PLUGIN_FILE) : argument);
  }
  std::string output;
  EXPECT_EQ(RunProgram(commandLine, kTimeoutMs, &output), 2) << output;
  EXPECT_NE(output.find(GetParam().message), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    XrsSim, BadStartTest,
    ::testing::Values(
        BadStart{"UnknownReceiver",
                 {"--receiver", "G99"},
                 "unknown receiver \"G99\"; choose one of: G305"},
        BadStart{
            "MissingLibrary", {"no-such-plugin.dll"}, "cannot load plug-in no-such-plugin.dll"},
        BadStart{"LibraryWithoutExports", {"@not-a-plugin"}, "lacks the export xrsPluginInit"},
        BadStart{"BadTick", {"--tick", "0"}, "--tick takes a number of milliseconds"},
        BadStart{"BadSMeterLag",
                 {"--smeter-lag", "10001"},
                 "--smeter-lag takes a number of milliseconds from 0 to 10000"},
        BadStart{"MissingBand", {"--band", "no-such-band.csv"}, "no-such-band.csv: cannot be read"},
        BadStart{"UnknownOption", {"--fast"}, "unknown option --fast"}),
    [](const ::testing::TestParamInfo<BadStart>& info) { return std::string(info.param.name); });

// ---- The simulated band -------------------------------------------------------------------------

constexpr int kJitter = 1;  // xrs-sim's readings jitter by 1 dB either way
constexpr int kFloor = -120;

// A band file in a folder of the test's own, and xrs-sim with KVTBridge over it. The G33DDC starts
// at 9650000 Hz with a 6000 Hz passband: 9647000 to 9653000 Hz.
class BandTest : public XrsSimTest {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeOwnTempDirectory("xrs_band_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { testing_support::RemoveOwnTempDirectory(dir_); }
  std::string WriteBand(const std::string& text) {
    const std::string path = (dir_ / "band.csv").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void StartWithBand(const std::string& text, std::vector<std::string> extra = {}) {
    std::vector<std::string> commandLine = {Sim(),           "--tick", kTick,
                                            "--close-about", "--band", WriteBand(text)};
    commandLine.insert(commandLine.end(), extra.begin(), extra.end());
    commandLine.push_back(KvtBridgePlugin());
    ASSERT_TRUE(sim.Start(commandLine));
    ASSERT_TRUE(sim.WaitForOutput("xrs-sim: running", kTimeoutMs)) << sim.Output();
    ASSERT_TRUE(client.Connect(kTimeoutMs));
  }
  int Level() { return std::atoi(client.Command("GET SMETER").c_str()); }
  // Reads GET SMETER until it is within the jitter of `dbm`; the last reading.
  int PollLevel(int dbm) {
    int level = Level();
    for (uint32_t waited = 0; std::abs(level - dbm) > kJitter && waited < kTimeoutMs;
         waited += 20) {
      platform::SleepMs(20);
      level = Level();
    }
    return level;
  }

  std::filesystem::path dir_;
};

struct BandCase {
  const char* name;
  const char* band;
  int level;  // what GET SMETER answers, give or take the jitter
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class BandLevelTest : public BandTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(BandLevelTest, TheSMeterShowsTheStrongestSignalInThePassband) {
  StartWithBand(GetParam().band);
  EXPECT_NEAR(PollLevel(GetParam().level), GetParam().level, kJitter);
  // Steady, reading after reading, through the notifications KVTBridge reports.
  for (int i = 0; i < 10; ++i) {
    EXPECT_NEAR(Level(), GetParam().level, kJitter);
    platform::SleepMs(20);
  }
  client.Close();
  Quit(sim);
}

INSTANTIATE_TEST_SUITE_P(
    XrsSim, BandLevelTest,
    ::testing::Values(
        BandCase{"Steady", "9650000,-60\n", -60},
        BandCase{"HeaderCommentsAndCrLf",
                 "# my band\r\nfrequency_hz,level_dbm,bandwidth_hz\r\n\r\n 9650000 , -73 , 0\r\n",
                 -73},
        BandCase{"TwoSignalsInOneBandwidth", "9649000,-70\n9651500,-55\n9652000,-65\n", -55},
        BandCase{"AStrongerOneOutsideTheBandwidth", "9650000,-90\n9653001,-40\n9640000,-30\n", -90},
        BandCase{"OnlyOutsideTheBandwidth", "9654000,-40\n9646000,-40\n", kFloor},
        BandCase{"BelowTheNoiseFloor", "9650000,-130\n", kFloor},
        // 9651000 to 9661000 Hz: a fifth of its power is in the passband, 7 dB below its level.
        BandCase{"AWideSignalPartlyInside", "9656000,-50,10000\n", -57},
        BandCase{"NoSignals", "# nothing on the air\n", kFloor}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

// A carrier keyed 400 ms on, 400 ms off: the readings are its level or the floor, and both come.
TEST_F(BandTest, AKeyedCarrierComesAndGoes) {
  StartWithBand("9650000,-50,0,400,400\n");
  bool on = false, off = false;
  for (uint32_t waited = 0; !(on && off) && waited < kTimeoutMs; waited += 20) {
    const int level = Level();
    if (std::abs(level + 50) <= kJitter) {
      on = true;
    } else if (std::abs(level - kFloor) <= kJitter) {
      off = true;
    } else {
      ADD_FAILURE() << "reading " << level << " is neither the carrier nor the floor";
      break;
    }
    platform::SleepMs(20);
  }
  EXPECT_TRUE(on);
  EXPECT_TRUE(off);
  client.Close();
  Quit(sim);
  EXPECT_NE(sim.Output().find("signals over a noise floor of -120 dBm, S-meter lag 200 ms"),
            std::string::npos)
      << sim.Output();
  // The keying's start, dated for a log of what was heard.
  EXPECT_NE(sim.Output().find("xrs-sim: band time 0 is now, 20"), std::string::npos)
      << sim.Output();
}

// The seconds of xrs-sim's time-stamped line that holds `text`, from byte `from` on; -1 if none.
double LineTime(const std::string& output, const std::string& text, size_t from, size_t* at) {
  *at = output.find(text, from);
  if (*at == std::string::npos) return -1;
  const size_t start = output.rfind('[', *at);
  return start == std::string::npos ? -1 : std::atof(output.c_str() + start + 1);
}

// After a retune the S-meter shows the old channel's level for the lag, by xrs-sim's own clock,
// and KVTBridge reports the old level, then the new one, and nothing in between.
TEST_F(BandTest, AfterARetuneTheOldChannelsLevelShowsForTheLag) {
  constexpr int kLagMs = 1500;
  StartWithBand("9650000,-50\n7100000,-80\n",
                {"--smeter-lag", std::to_string(kLagMs), "--verbose", "--timestamps"});
  EXPECT_NEAR(PollLevel(-50), -50, kJitter);
  EXPECT_EQ(client.Command("SET FREQ 7100000"), "OK");
  std::vector<int> readings;
  for (uint32_t waited = 0; waited < kTimeoutMs; waited += 20) {
    readings.push_back(Level());
    if (std::abs(readings.back() + 80) <= kJitter) break;
    platform::SleepMs(20);
  }
  ASSERT_NEAR(readings.back(), -80, kJitter);
  for (int reading : readings) {
    EXPECT_TRUE(std::abs(reading + 50) <= kJitter || std::abs(reading + 80) <= kJitter) << reading;
  }
  client.Close();
  Quit(sim);

  const std::string output = sim.Output();
  size_t at = 0;
  const double retune =
      LineTime(output, "KVTBridge: XRS_SET_FREQUENCY 7100000 -> frequency 7100000 Hz", 0, &at);
  ASSERT_GE(retune, 0) << output;
  // The first notification of the new channel's level.
  double first = -1;
  for (size_t from = at;
       (first = LineTime(output, "KVTBridge: notification 0x0B05 ", from, &at)) >= 0;
       from = at + 1) {
    const int level =
        std::atoi(output.c_str() + at + std::strlen("KVTBridge: notification 0x0B05 "));
    if (std::abs(level + 80) <= kJitter) break;
  }
  ASSERT_GE(first, 0) << output;
  // The retune is dated at the notification that carried it, a moment before its line is
  // printed: a tenth of a second allows for a stalled machine between the two.
  EXPECT_GE(first - retune, kLagMs / 1000.0 - 0.1) << output;
}

// A band file that cannot be used stops xrs-sim before it loads a plug-in, naming the line.
struct BadBand {
  const char* name;
  std::string text;
  std::string message;  // after "band.csv"
};

void PrintTo(const BadBand& c, std::ostream* os) { *os << c.name; }

class BadBandTest : public BandTest, public ::testing::WithParamInterface<BadBand> {};

TEST_P(BadBandTest, IsRefusedWithItsLineAndExitCode2) {
  std::string output;
  EXPECT_EQ(RunProgram({Sim(), "--band", WriteBand(GetParam().text), KvtBridgePlugin()}, kTimeoutMs,
                       &output),
            2)
      << output;
  EXPECT_NE(output.find("band.csv" + GetParam().message), std::string::npos) << output;
  EXPECT_EQ(output.find("KVTBridge: loaded"), std::string::npos) << output;
}

std::string ManySignals(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += std::to_string(1000000 + i * 5000) + ",-70\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    XrsSim, BadBandTest,
    ::testing::Values(
        BadBand{"OneField", "9650000\n", " line 1: has 1 fields; a signal has 2, 3 or 5"},
        BadBand{"FourFields", "# c\n9650000,-60,0,500\n", " line 2: has 4 fields"},
        BadBand{"LevelWord", "9650000,-60\n\n9650000,loud\n",
                " line 3: level_dbm \"loud\" is not a whole number of dBm from -160 to 0"},
        BadBand{"LevelAboveZero", "9650000,10\n", " line 1: level_dbm \"10\" is not"},
        BadBand{"DecimalFrequency", "9650000.5,-60\n",
                " line 1: frequency_hz \"9650000.5\" is not a frequency in Hz"},
        BadBand{"ZeroFrequency", "0,-60\n", " line 1: frequency_hz \"0\" is not"},
        BadBand{"OffWithoutOn", "9650000,-60,0,,500\n", " line 1: has off_ms without on_ms"},
        BadBand{"ZeroOnTime", "9650000,-60,0,0,500\n", " line 1: on_ms \"0\" is not"},
        BadBand{"HeaderNotFirst", "9650000,-60\nfrequency_hz,level_dbm\n",
                " line 2: frequency_hz \"frequency_hz\" is not"},
        BadBand{"LongLine", "9650000,-60," + std::string(300, '0') + "\n",
                " line 1: longer than 200 characters"},
        BadBand{"TooManySignals", ManySignals(10001), " line 10001: more than 10000 signals"},
        BadBand{"Huge", std::string(2 * 1024 * 1024, '#'), ": larger than 1048576 bytes"},
        BadBand{"Binary", std::string("\x00\xff\xfe,\x01", 5), " line 1: frequency_hz"}),
    [](const ::testing::TestParamInfo<BadBand>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
