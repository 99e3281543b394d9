// The rigctld command layer against a fake KVTBridge: what each line sends to KVTBridge and what
// the client gets back, in both response forms.
#include "tools/kvt-rigctld/rig_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_receiver.h"
#include "tools/kvt-rigctld/mode_map.h"

namespace kvtrigctld {
namespace {

using testing_support::FakeReceiver;

class RigCommandsTest : public ::testing::Test {
 protected:
  std::string Ask(const std::string& line) { return HandleLine(line, kvt).text; }
  FakeReceiver kvt;
};

TEST_F(RigCommandsTest, AnswersInTheDefaultAndExtendedForms) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"f", "9650000\n"},
      {"\\get_freq", "9650000\n"},
      {"+f", "get_freq:\nFrequency: 9650000\nRPRT 0\n"},
      {"m", "AM\n6000\n"},
      {";m", "get_mode:;Mode: AM;Passband: 6000;RPRT 0\n"},
      {"|\\get_mode", "get_mode:|Mode: AM|Passband: 6000|RPRT 0\n"},
      {"F 7100000", "RPRT 0\n"},
      {"+F 7100000", "set_freq: 7100000\nRPRT 0\n"},
      {",F 7100000", "set_freq: 7100000,RPRT 0\n"},
      {"+l AF", "get_level: AF\n0.500000\nRPRT 0\n"},
      {"l STRENGTH", "-7\n"},  // -80 dBm on short wave, where S9 is -73 dBm
      {"u MUTE", "0\n"},
      {"v", "VFOA\n"},
      {"t", "0\n"},
      {"+t", "get_ptt:\nPTT: 0\nRPRT 0\n"},
      {"s", "0\nVFOA\n"},
      {"\\get_powerstat", "1\n"},
      {"\\chk_vfo", "0\n"},
      {"+\\chk_vfo", "ChkVFO: 0\n"},
      {"\\get_lock_mode", "0\nRPRT 0\n"},
      {";\\get_lock_mode", "get_lock_mode:;Locked: 0;RPRT 0\n"},
      {"T 0", "RPRT 0\n"},
      {"_", "kvt-rigctld 1.0, a receiver behind KVTBridge (receive only)\n"},
      {"+\\get_info",
       "get_info:\nInfo: kvt-rigctld 1.0, a receiver behind KVTBridge (receive only)\nRPRT 0\n"},
      {"w FA;", "?;\n"},
      {"+w FA;", "send_cmd: FA;\nReply: ?;\nRPRT 0\n"},
      {"W IF; 38", "?;\n"},
      {"w", "RPRT -1\n"},
      {"T 1", "RPRT -11\n"},
      {"+T 1", "set_ptt: 1\nRPRT -11\n"},
      {"S 0 VFOA", "RPRT 0\n"},
      {"S 1 VFOB", "RPRT -11\n"},
      {"\\set_rit 100", "RPRT -11\n"},
      {"\\no_such_command", "RPRT -4\n"},
      {"#", "RPRT -4\n"},
      {"F", "RPRT -1\n"},
      {"l RFPOWER", "RPRT -11\n"},
      {"L STRENGTH 1", "RPRT -11\n"},
      {"   ", ""},
      {"f\r", "9650000\n"},
  };
  for (const Case& c : cases) {
    FakeReceiver fresh;  // each line against the same receiver state
    EXPECT_EQ(c.reply, HandleLine(c.line, fresh).text) << c.line;
  }
}

TEST_F(RigCommandsTest, QuitAnswersAndCloses) {
  for (const char* line : {"q", "Q", "\\quit"}) {
    Response response = HandleLine(line, kvt);
    EXPECT_EQ("RPRT 0\n", response.text);
    EXPECT_TRUE(response.close) << line;
  }
  EXPECT_FALSE(HandleLine("f", kvt).close);
}

TEST_F(RigCommandsTest, FrequenciesAboveTwoToTheThirtyFirstCrossAsKvtBridgesSignedWord) {
  kvt.replies["GET FREQ"] = "-1894967296";
  EXPECT_EQ("2400000000\n", Ask("f"));
  EXPECT_EQ("RPRT 0\n", Ask("F 2400000000.000000"));
  EXPECT_EQ("RPRT 0\n", Ask("F VFOA 7100000.4"));  // a VFO named first is this one
  EXPECT_EQ((std::vector<std::string>{"SET FREQ -1894967296", "SET FREQ 7100000"}), kvt.sets);
}

TEST_F(RigCommandsTest, FrequencyOutsideTheAnnouncedRangeIsRefusedBeforeKvtBridge) {
  for (const char* line : {"F 8999", "F 3500000001", "F -7000000", "F inf", "F nan", "F 7e"}) {
    EXPECT_EQ("RPRT -1\n", Ask(line)) << line;
  }
  EXPECT_EQ("RPRT 0\n", Ask("F 9000"));
  EXPECT_EQ("RPRT 0\n", Ask("F 3500000000"));
  EXPECT_EQ(2u, kvt.sets.size());
}

TEST_F(RigCommandsTest, ASetTheReceiverDoesNotTakeAndAnUnreachableKvtBridgeAreErrors) {
  kvt.outcome = SetOutcome::NotTaken;  // the receiver is off
  EXPECT_EQ("RPRT -20\n", Ask("F 7000000"));
  EXPECT_EQ("set_mode: USB 0\nRPRT -20\n", Ask("+M USB 0"));
  kvt.reachable = false;
  EXPECT_EQ("8\n", Ask("\\get_powerstat"));  // unknown
  for (const char* line :
       {"f", "m", "l AF", "l STRENGTH", "u MUTE", "F 7000000", "L AF 0.5", "U MUTE 1"}) {
    EXPECT_EQ("RPRT -5\n", Ask(line)) << line;
  }
  EXPECT_EQ("0\n", Ask("\\chk_vfo"));  // the opening exchange needs no KVTBridge
  EXPECT_EQ("done\n", Ask("\\dump_state").substr(Ask("\\dump_state").size() - 5));
}

// A set is answered once the receiver reports the new value, so that a read right after it
// returns that value; a set the receiver does not carry out is an error.
TEST_F(RigCommandsTest, ASetIsAnsweredOnceTheReceiverReportsTheNewValue) {
  struct Case {
    const char* set;
    const char* get;
    const char* reads;
  } cases[] = {
      {"F 7100000", "f", "7100000\n"},
      {"M USB 2400", "m", "USB\n2400\n"},
      {"L AF 0.2", "l AF", "0.200000\n"},
      {"U MUTE 1", "u MUTE", "1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ("RPRT 0\n", Ask(c.set)) << c.set;
    EXPECT_EQ(c.reads, Ask(c.get)) << c.set;
  }
  // What the receiver made of the request counts as done: a frequency it rounded.
  kvt.receiverMakes["7100001"] = "7100000";
  kvt.replies["GET FREQ"] = "9650000";
  EXPECT_EQ("RPRT 0\n", Ask("F 7100001"));
  EXPECT_EQ("7100000\n", Ask("f"));

  kvt.outcome = SetOutcome::Ignored;
  EXPECT_EQ("RPRT -9\n", Ask("F 7200000"));
  EXPECT_EQ("set_func: MUTE 0\nRPRT -9\n", Ask("+U MUTE 0"));
  EXPECT_EQ("7100000\n", Ask("f"));
  // Replaced by another client's newer set before the receiver carried it out: the last one wins,
  // as on a rig two programs steer, and neither is an error.
  kvt.outcome = SetOutcome::Superseded;
  EXPECT_EQ("RPRT 0\n", Ask("F 7300000"));
  EXPECT_EQ("set_mode: LSB 0\nRPRT 0\n", Ask("+M LSB 0"));
}

TEST_F(RigCommandsTest, ModeAndPassbandGoToSetModeAndSetBandwidth) {
  struct Case {
    const char* line;
    std::vector<std::string> sets;
  } cases[] = {
      {"M USB 2400", {"SET MODE USB", "SET BANDWIDTH 2400"}},
      {"M PKTUSB 0", {"SET MODE USB"}},  // 0: the mode's normal passband, the receiver's choice
      {"M FM -1", {"SET MODE FMN"}},     // -1: no change
      {"M WFM", {"SET MODE FMW"}},
      {"M SAM 0", {"SET MODE AMS"}},
      {"M SAH 0", {"SET MODE AMSU"}},
      {"M RTTY 0", {"SET MODE FSK"}},
      {"M P25 0", {"SET MODE APCO"}},
      {"M ISBLSB 0", {"SET MODE ISB"}},
  };
  for (const Case& c : cases) {
    kvt.sets.clear();
    EXPECT_EQ("RPRT 0\n", Ask(c.line)) << c.line;
    EXPECT_EQ(c.sets, kvt.sets) << c.line;
  }
  kvt.sets.clear();
  for (const char* line : {"M CWR 0", "M usb 0", "M", "M USB wide", "M USB 1 2"}) {
    EXPECT_EQ("RPRT -1\n", Ask(line)) << line;
  }
  EXPECT_TRUE(kvt.sets.empty());
}

TEST_F(RigCommandsTest, ReceiverModesReadAsHamlibModes) {
  // clang-format off
  struct Case {
    const char* kvt;
    const char* hamlib;
  } cases[] = {
      {"CW", "CW"},
      {"AM", "AM"},
      {"FMN", "FM"},
      {"FMW", "WFM"},
      {"LSB", "LSB"},
      {"USB", "USB"},
      {"FMM", "FM"},
      {"FSK", "RTTY"},
      {"AMS", "SAM"},
      {"DAB", ""},
      {"FM3", "FMN"},
      {"FM6", "FMN"},
      {"AMN", "AMN"},
      {"DSB", "DSB"},
      {"ISB", "ISBUSB"},
      {"PM", ""},
      {"AMSU", "SAH"},
      {"AMSL", "SAL"},
      {"DRM", ""},
      {"APCO", "P25"},
      {"UDM", ""},
      {"UNKNOWN", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    kvt.replies["GET MODE"] = c.kvt;
    EXPECT_EQ(std::string(c.hamlib) + "\n6000\n", Ask("m")) << c.kvt;
    // Every Hamlib mode read back selects a receiver mode of the same kind again.
    if (*c.hamlib != '\0') {
      EXPECT_FALSE(KvtModeFor(c.hamlib).empty()) << c.hamlib;
    }
  }
}

TEST_F(RigCommandsTest, LevelsAndMute) {
  EXPECT_EQ("RPRT 0\n", Ask("L AF 1"));
  EXPECT_EQ("RPRT 0\n", Ask("L AF 0.2"));
  EXPECT_EQ("RPRT 0\n", Ask("U MUTE 1"));
  EXPECT_EQ("RPRT 0\n", Ask("U MUTE 0"));
  EXPECT_EQ((std::vector<std::string>{"SET VOLUME 30", "SET VOLUME 6", "SET MUTE 1", "SET MUTE 0"}),
            kvt.sets);
  EXPECT_EQ("RPRT -1\n", Ask("L AF 1.01"));
  EXPECT_EQ("RPRT -1\n", Ask("L AF -0.1"));
  EXPECT_EQ("RPRT -11\n", Ask("U NB 1"));

  kvt.replies["GET MUTE"] = "1";
  EXPECT_EQ("1\n", Ask("u MUTE"));
  // Above 30 MHz S9 is -93 dBm.
  kvt.replies["GET FREQ"] = "145500000";
  kvt.replies["GET SMETER"] = "-100";
  EXPECT_EQ("-7\n", Ask("l STRENGTH"));
  // A receiver that describes no volume maximum has no volume level to offer.
  kvt.replies["GET VOLUME MAXIMUM"] = "0";
  EXPECT_EQ("RPRT -11\n", Ask("l AF"));
  EXPECT_EQ("RPRT -11\n", Ask("L AF 0.5"));
}

TEST_F(RigCommandsTest, DumpStateAnnouncesAReceiverWithItsRangeModesAndLevels) {
  const std::string state = Ask("\\dump_state");
  EXPECT_EQ(0u, state.find("1\n2\n0\n9000.000000 3500000000.000000 0x"));
  // No transmitting range: the receiving range's end marker is followed by the empty list's.
  EXPECT_NE(std::string::npos, state.find("\n0 0 0 0 0 0 0\n0 0 0 0 0 0 0\n"));
  // Functions MUTE; levels AF and STRENGTH to read, AF to set.
  EXPECT_NE(std::string::npos, state.find("\n0x20000\n0x20000\n0x40000008\n0x8\n0x0\n0x0\n"));
  EXPECT_NE(std::string::npos, state.find("\nvfo_ops=0x0\nptt_type=0x0\n"));
  EXPECT_EQ(state.size() - 5, state.find("done\n"));
  const uint64_t mask = HamlibModeMask();
  for (int bit : {0, 1, 2, 3, 4, 5, 6}) EXPECT_NE(0u, mask & (uint64_t{1} << bit)) << bit;
}

// --read-only: every change is refused with "not available" before KVTBridge is asked anything,
// whatever its arguments; reads and the commands that change nothing are served as before.
TEST_F(RigCommandsTest, ReadOnlyRefusesEveryChangeAndAsksKvtBridgeNothing) {
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"F 7100000", "RPRT -11\n"},
      {"F 1", "RPRT -11\n"},
      {"\\set_freq 7100000", "RPRT -11\n"},
      {"M USB 2400", "RPRT -11\n"},
      {"L AF 0.5", "RPRT -11\n"},
      {"U MUTE 1", "RPRT -11\n"},
      {"\\set_powerstat 1", "RPRT -11\n"},
      {"+F 7100000", "set_freq: 7100000\nRPRT -11\n"},
      {";M USB 2400", "set_mode: USB 2400;RPRT -11\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer, HandleLine(c.line, kvt, true).text) << c.line;
  }
  EXPECT_EQ(0, kvt.gets);
  EXPECT_TRUE(kvt.sets.empty());
  for (const char* line : {"V VFOA", "T 0", "S 0 VFOA"}) {
    EXPECT_EQ("RPRT 0\n", HandleLine(line, kvt, true).text) << line;
  }
  EXPECT_EQ("9650000\n", HandleLine("f", kvt, true).text);
  EXPECT_EQ("AM\n6000\n", HandleLine("m", kvt, true).text);
  EXPECT_EQ("0.500000\n", HandleLine("l AF", kvt, true).text);
  EXPECT_EQ("RPRT 0\n", HandleLine("q", kvt, true).text);
  EXPECT_TRUE(kvt.sets.empty());
}

}  // namespace
}  // namespace kvtrigctld
