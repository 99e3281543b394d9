// A receiver behind KVTBridge, as the receiver feed shows it to a bridge's command layer: the
// answers to its GET commands, and sets that the receiver carries out (or what it makes of them),
// refuses while it is off, or does not carry out. Used on the test's own thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/kvt-client/receiver_feed.h"

namespace testing_support {

class FakeReceiver : public kvtclient::Receiver {
 public:
  using SetOutcome = kvtclient::SetOutcome;

  std::map<std::string, std::string> replies = {
      {"GET FREQ", "9650000"}, {"GET MODE", "AM"},           {"GET BANDWIDTH", "6000"},
      {"GET VOLUME", "15"},    {"GET VOLUME MAXIMUM", "30"}, {"GET MUTE", "0"},
      {"GET SMETER", "-80"},   {"GET POWER", "1"},
  };
  bool reachable = true;                  // false: KVTBridge does not answer
  SetOutcome outcome = SetOutcome::Done;  // what a set comes to
  std::vector<std::string> sets;          // every set that reached KVTBridge, in order
  // What the receiver makes of a value it is asked for (a volume held at its maximum, say).
  std::map<std::string, std::string> receiverMakes;
  int gets = 0;  // GET commands asked, answered or not

  bool Get(const std::string& get, std::string* reply) override {
    ++gets;
    if (!reachable) return false;
    *reply = replies.at(get);
    return true;
  }
  SetOutcome Set(const std::string& set, const std::string& get, const std::string& wanted,
                 std::string* now) override {
    if (!reachable) return SetOutcome::Failed;
    sets.push_back(set);
    if (outcome == SetOutcome::Done) {
      replies[get] = receiverMakes.count(wanted) != 0 ? receiverMakes[wanted] : wanted;
    }
    if (now) *now = replies.at(get);
    return outcome;
  }
};

}  // namespace testing_support
