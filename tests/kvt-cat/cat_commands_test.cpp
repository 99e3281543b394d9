// kvt-cat's Kenwood command layer against a fake KVTBridge: the exact bytes each command gets back,
// what reaches KVTBridge, and auto-information.
#include "tools/kvt-cat/cat_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_receiver.h"
#include "tools/kvt-cat/kenwood_modes.h"
#include "xrs/mode_names.h"

namespace kvtcat {
namespace {

using testing_support::FakeReceiver;

std::string Ask(FakeReceiver& receiver, const std::string& bytes, bool readOnly = false) {
  CatSession session(receiver, readOnly);
  return session.Feed(bytes.data(), bytes.size());
}

TEST(CatCommandsTest, AnswersByteForByte) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"ID;", "ID019;"},
      {"PS;", "PS1;"},
      {"IF;", "IF00009650000     +000000000050000000;"},
      {"FA;", "FA00009650000;"},
      {"FB;", "FB00009650000;"},
      {"FR;", "FR0;"},
      {"FT;", "FT0;"},
      {"MD;", "MD5;"},
      {"AI;", "AI0;"},
      {"SM0;", "SM00013;"},  // -80 dBm on short wave: 7 dB under S9 (-73 dBm), near S8
      {"AG0;", "AG0128;"},   // volume 15 of 30
      {"FW;", "FW6000;"},
      // Sets answer nothing, as on the radio.
      {"FA00007100000;", ""},
      {"FB00007100000;", ""},
      {"MD2;", ""},
      {"AG0051;", ""},
      {"FW2400;", ""},
      {"FW0000;", ""},
      {"AI2;", ""},
      {"FR0;", ""},
      {"FT0;", ""},
      {"PS1;", ""},
      {"RX;", ""},
      // Transmitting, a second VFO and everything unknown or malformed: refused.
      {"TX;", "?;"},
      {"TX0;", "?;"},
      {"TX1;", "?;"},
      {"FR1;", "?;"},
      {"FT1;", "?;"},
      {"PS0;", "?;"},
      {"FA7100000;", "?;"},
      {"FA0000710000X;", "?;"},
      {"FA000071000000;", "?;"},
      {"FA00000000100;", "?;"},  // 100 Hz: below every receiver
      {"FA04000000000;", "?;"},  // 4 GHz: above them
      {"MD8;", "?;"},
      {"MD;MD12;", "MD5;?;"},
      {"AI4;", "?;"},
      {"AG0256;", "?;"},
      {"AG;", "?;"},
      {"AG1;", "?;"},
      {"SM;", "?;"},
      {"KS;", "?;"},
      {"SA;", "?;"},
      {"id;", "?;"},
      {";", "?;"},
      {"XX;", "?;"},
      // Line ends between commands mean nothing; several commands in one write are all answered.
      {"ID;\r\nFA;\r", "ID019;FA00009650000;"},
      {"\n", ""},
      {"FA", ""},  // not ended yet
  };
  for (const Case& c : cases) {
    FakeReceiver receiver;  // each request against the same receiver state
    EXPECT_EQ(c.answer, Ask(receiver, c.request)) << c.request;
  }
}

TEST(CatCommandsTest, SetsReachTheReceiverAndReadBack) {
  struct Case {
    const char* set;
    const char* kvtSet;
    const char* read;
    const char* answer;
  } cases[] = {
      {"FA00007100000;", "SET FREQ 7100000", "FA;", "FA00007100000;"},
      {"FB00014200000;", "SET FREQ 14200000", "IF;", "IF00014200000     +000000000050000000;"},
      // 2^31 Hz and more go to KVTBridge as the signed word it reads, and read back unsigned.
      {"FA02400000000;", "SET FREQ -1894967296", "FA;", "FA02400000000;"},
      {"MD1;", "SET MODE LSB", "MD;", "MD1;"},
      {"MD3;", "SET MODE CW", "MD;", "MD3;"},
      {"MD4;", "SET MODE FMN", "MD;", "MD4;"},
      {"MD6;", "SET MODE FSK", "MD;", "MD6;"},
      {"MD7;", "SET MODE CW", "MD;", "MD3;"},
      {"MD9;", "SET MODE FSK", "MD;", "MD6;"},
      {"AG0051;", "SET VOLUME 6", "AG0;", "AG0051;"},
      {"AG0255;", "SET VOLUME 30", "AG0;", "AG0255;"},
      {"AG0000;", "SET VOLUME 0", "AG0;", "AG0000;"},
      {"FW2400;", "SET BANDWIDTH 2400", "FW;", "FW2400;"},
  };
  for (const Case& c : cases) {
    FakeReceiver receiver;
    CatSession session(receiver, false);
    const std::string request = std::string(c.set) + c.read;
    EXPECT_EQ(c.answer, session.Feed(request.data(), request.size())) << c.set;
    EXPECT_EQ(std::vector<std::string>{c.kvtSet}, receiver.sets) << c.set;
  }
}

TEST(CatCommandsTest, SetsThatChangeNothingSendNothing) {
  // AM reads as 5 already; wide FM reads as 4 and is not narrowed by a program writing back MD4.
  // clang-format off
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"AM", "MD5;"},
      {"FMW", "MD4;"},
      {"AMS", "MD5;"},
  };
  // clang-format on
  for (const auto& held : cases) {
    FakeReceiver receiver;
    receiver.replies["GET MODE"] = held.first;
    EXPECT_EQ("", Ask(receiver, held.second)) << held.first;
    EXPECT_TRUE(receiver.sets.empty()) << held.first;
  }
  FakeReceiver receiver;
  EXPECT_EQ("", Ask(receiver, "FW0000;FR0;FT0;RX;"));
  EXPECT_TRUE(receiver.sets.empty());
}

TEST(CatCommandsTest, RefusedSetsAnswerAsTheRadioDoes) {
  // The receiver does not carry out the set within the wait (a frequency outside its range).
  FakeReceiver ignored;
  ignored.outcome = SetOutcome::Ignored;
  EXPECT_EQ("?;FA00009650000;", Ask(ignored, "FA00060000000;FA;"));
  // KVTBridge takes no set while the receiver is off.
  FakeReceiver off;
  off.outcome = SetOutcome::NotTaken;
  off.replies["GET POWER"] = "0";
  EXPECT_EQ("?;?;PS0;?;", Ask(off, "FA00007100000;MD1;PS;PS1;"));
  // Another client's newer set replaced it: no error, as a radio two programs steer takes the
  // last; a read shows the newer.
  FakeReceiver replaced;
  replaced.outcome = SetOutcome::Superseded;
  EXPECT_EQ("FA00009650000;", Ask(replaced, "FA00007100000;FA;"));
}

TEST(CatCommandsTest, ReadOnlyRefusesEveryChangeAndServesReads) {
  FakeReceiver receiver;
  EXPECT_EQ("?;?;?;?;FA00009650000;MD5;",
            Ask(receiver, "FA00007100000;MD1;AG0051;FW2400;FA;MD;", true));
  EXPECT_TRUE(receiver.sets.empty());
}

TEST(CatCommandsTest, UnreachableKvtBridgeLeavesCommandsUnanswered) {
  FakeReceiver receiver;
  receiver.reachable = false;
  // Silence, as from a radio that is off; only what needs no receiver is still refused.
  EXPECT_EQ("?;", Ask(receiver, "ID;PS;IF;FA;MD;SM0;AG0;FW;FA00007100000;MD1;TX;"));
  // Found again: the next command is answered.
  CatSession session(receiver, false);
  EXPECT_EQ("", session.Feed("FA;", 3));
  receiver.reachable = true;
  EXPECT_EQ("FA00009650000;", session.Feed("FA;", 3));
}

TEST(CatCommandsTest, CommandsArriveInAnyPieces) {
  FakeReceiver receiver;
  CatSession session(receiver, false);
  std::string answers;
  for (const char c : std::string("ID;FA00007100000;MD;")) answers += session.Feed(&c, 1);
  EXPECT_EQ("ID019;MD5;", answers);
  EXPECT_EQ(std::vector<std::string>{"SET FREQ 7100000"}, receiver.sets);
}

TEST(CatCommandsTest, OverlongAndBinaryInputIsBoundedAndRefused) {
  FakeReceiver receiver;
  CatSession session(receiver, false);
  // A megabyte without ';' is held no longer than a command and refused once, at its ';'.
  const std::string flood(1 << 20, 'A');
  EXPECT_EQ("", session.Feed(flood.data(), flood.size()));
  EXPECT_EQ("?;ID019;", session.Feed(";ID;", 4));
  // The longest command kept is served; one byte more is refused.
  const std::string kept = "FA" + std::string(kMaxCommandBytes - 2, '0') + ";";
  const std::string dropped = "FA" + std::string(kMaxCommandBytes - 1, '0') + ";";
  EXPECT_EQ("?;", session.Feed(kept.data(), kept.size()));
  EXPECT_EQ("?;", session.Feed(dropped.data(), dropped.size()));
  std::string junk;
  for (int i = 0; i < 256; ++i) junk += static_cast<char>(i == ';' ? 0 : i);
  EXPECT_EQ("?;", session.Feed((junk + ";").data(), junk.size() + 1));
  EXPECT_EQ("FA00009650000;", session.Feed("FA;", 3));
  EXPECT_TRUE(receiver.sets.empty());
}

TEST(CatCommandsTest, AutoInformationReportsWhatChanges) {
  FakeReceiver receiver;
  CatSession session(receiver, false);
  EXPECT_FALSE(session.AutoInformationOn());
  receiver.replies["GET FREQ"] = "7000000";
  EXPECT_EQ("", session.AutoInformation());  // off: nothing
  EXPECT_EQ("AI2;", session.Feed("AI2;AI;", 7));
  EXPECT_TRUE(session.AutoInformationOn());
  EXPECT_EQ("", session.AutoInformation());  // nothing changed since AI2
  receiver.replies["GET FREQ"] = "7100000";
  EXPECT_EQ("FA00007100000;", session.AutoInformation());
  EXPECT_EQ("", session.AutoInformation());
  receiver.replies["GET MODE"] = "LSB";
  receiver.replies["GET FREQ"] = "3700000";
  EXPECT_EQ("FA00003700000;MD1;", session.AutoInformation());
  // A mode that reads as the same digit is no change to report.
  receiver.replies["GET MODE"] = "FMN";
  EXPECT_EQ("MD4;", session.AutoInformation());
  receiver.replies["GET MODE"] = "FMW";
  EXPECT_EQ("", session.AutoInformation());
  // The volume and the filter width, as AG0 and FW read them.
  receiver.replies["GET VOLUME"] = "30";
  EXPECT_EQ("AG0255;", session.AutoInformation());
  receiver.replies["GET BANDWIDTH"] = "2400";
  receiver.replies["GET VOLUME"] = "0";
  EXPECT_EQ("AG0000;FW2400;", session.AutoInformation());
  // A receiver that reports no volume range has no volume to report.
  receiver.replies["GET VOLUME MAXIMUM"] = "0";
  EXPECT_EQ("", session.AutoInformation());
  receiver.reachable = false;
  EXPECT_EQ("", session.AutoInformation());
  receiver.reachable = true;
  EXPECT_EQ("AI0;", session.Feed("AI0;AI;", 7));
  receiver.replies["GET FREQ"] = "7000000";
  EXPECT_EQ("", session.AutoInformation());
}

TEST(CatCommandsTest, SMeterFollowsTheSignalOnTheRadiosScale) {
  // clang-format off
  struct Case {
    const char* dbm;
    const char* hz;
    const char* answer;
  } cases[] = {
      {"-127", "7000000", "SM00000;"},   // S0 and below
      {"-150", "7000000", "SM00000;"},
      {"-73", "7000000", "SM00015;"},    // S9 on short wave
      {"-93", "145000000", "SM00015;"},  // S9 above 30 MHz
      {"-33", "7000000", "SM00025;"},    // S9+40 dB
      {"-13", "7000000", "SM00030;"},    // S9+60 dB, the end of the scale
      {"0", "7000000", "SM00030;"},
  };
  // clang-format on
  for (const Case& c : cases) {
    FakeReceiver receiver;
    receiver.replies["GET SMETER"] = c.dbm;
    receiver.replies["GET FREQ"] = c.hz;
    EXPECT_EQ(c.answer, Ask(receiver, "SM0;")) << c.dbm << " dBm at " << c.hz << " Hz";
  }
}

TEST(CatCommandsTest, EveryReceiverModeHasAKenwoodMode) {
  // clang-format off
  const std::map<std::string, char> expected = {
      {"CW", '3'},
      {"AM", '5'},
      {"FMN", '4'},
      {"FMW", '4'},
      {"LSB", '1'},
      {"USB", '2'},
      {"FMM", '4'},
      {"FSK", '6'},
      {"AMS", '5'},
      {"DAB", '4'},
      {"FM3", '4'},
      {"FM6", '4'},
      {"AMN", '5'},
      {"DSB", '5'},
      {"ISB", '2'},
      {"PM", '4'},
      {"AMSU", '5'},
      {"AMSL", '5'},
      {"DRM", '2'},
      {"APCO", '4'},
      {"UDM", '2'},
  };
  // clang-format on
  for (int i = 0; i < xrs::kModeCount; ++i) {
    EXPECT_EQ(expected.at(xrs::ModeNames[i]), KenwoodModeFor(xrs::ModeNames[i])) << i;
    // Each digit a set produces reads back as itself.
    const char digit = KenwoodModeFor(xrs::ModeNames[i]);
    EXPECT_EQ(digit, KenwoodModeFor(KvtModeFor(digit))) << xrs::ModeNames[i];
  }
  EXPECT_EQ("", KvtModeFor('0'));
  EXPECT_EQ("", KvtModeFor('8'));
}

}  // namespace
}  // namespace kvtcat
