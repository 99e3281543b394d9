// The simulated receiver: its profiles, the ReceiverInfo block the server lends to plug-ins, and
// the settings that queries read, set requests and the operator change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/xrs-sim/band.h"
#include "xrs/xrs_contract.h"

namespace xrs_sim {

struct ReceiverProfile {
  const char* name;  // what --receiver takes
  const char* productName;
  const char* serialNumber;
  const char* modelText;  // the classic ones name their model, the DDC ones do not
  bool ddc;
  xrs::Word minimumKHz, maximumKHz;
  xrs::Word ifShiftMaximum;  // Hz
  xrs::Word maxVolume;
  xrs::Word startFrequency;  // Hz
};

const std::vector<ReceiverProfile>& ReceiverProfiles();
// Null for an unknown name (compared without regard to case).
const ReceiverProfile* FindReceiverProfile(const std::string& name);

// ReceiverInfo as this server lays it out: every field at its offset, pointer fields into the
// block. The block must not move once filled, so it is neither copied nor moved.
class ReceiverInfoBlock {
 public:
  static constexpr xrs::Word kSize = 512;
  explicit ReceiverInfoBlock(const ReceiverProfile& profile);
  ReceiverInfoBlock(const ReceiverInfoBlock&) = delete;
  ReceiverInfoBlock& operator=(const ReceiverInfoBlock&) = delete;
  const void* data() const { return words_; }

 private:
  uint32_t words_[kSize / 4] = {};
};

struct Notification {
  xrs::Word message;
  xrs::Word parameter;
};

// The receiver's settings. Used on the server's thread only.
class SimulatedReceiver {
 public:
  explicit SimulatedReceiver(const ReceiverProfile& profile);
  const ReceiverProfile& profile() const { return profile_; }
  // From now on the signal level is the S-meter's over this band (see band.h) instead of a slow
  // fade.
  void UseBand(std::vector<Signal> signals, uint32_t smeterLagMs);

  // XRS_QUERY: the value for `code`; fills the 12-byte and 28-byte areas when asked with a block.
  // `known` tells whether the code is one this receiver answers.
  xrs::Word Query(xrs::Word code, xrs::Word size, void* data, bool* known) const;
  // A set request from a plug-in: carries it out (or refuses it) and says what happened in
  // `outcome`; the notifications that report the change go to `notifications`.
  void Request(xrs::Word code, xrs::Word parameter, xrs::Word size, const void* data,
               std::string* outcome, std::vector<Notification>* notifications);
  // The operator at the receiver. False (with the reason in `outcome`) when the value is refused.
  bool SetFrequency(xrs::Word hertz, std::string* outcome,
                    std::vector<Notification>* notifications);
  bool SetMode(int32_t mode, std::string* outcome, std::vector<Notification>* notifications);
  bool SetVolume(xrs::Word volume, std::string* outcome, std::vector<Notification>* notifications);
  void SetMute(bool mute, std::string* outcome, std::vector<Notification>* notifications);
  void SetPower(bool on, std::string* outcome, std::vector<Notification>* notifications);
  // The time since the start, in ms, for what follows (a change, a tick); never goes back.
  void SetTime(uint64_t ms) { elapsedMs_ = ms; }
  // One tick: the signal level is measured anew; the repeated notifications go to
  // `notifications`.
  void Tick(std::vector<Notification>* notifications);
  std::string Status() const;

 private:
  void Retuned();
  const ReceiverProfile& profile_;
  xrs::Word power_ = 1;
  xrs::Word frequency_;
  int32_t mode_ = 1;  // AM
  xrs::Word bandwidth_ = 6000;
  xrs::Word volume_;
  xrs::Word mute_ = 0;
  int32_t ifShift_ = 0;
  xrs::Word attenuator_ = 0;
  xrs::Word agc_ = 2;  // medium
  xrs::Word value0C02_ = 0;
  xrs::Word value0F02_ = 0;
  xrs::Word selector0E06_ = 2;  // 2: the 12-byte area is there to be fetched
  uint8_t area0E06_[xrs::kArea0E06Size];
  xrs::Word value0B01_ = 1;
  uint8_t record0B01_[xrs::kRecord0B01Size];
  uint64_t elapsedMs_ = 0;  // since the start
  int32_t signalDbm_ = -80;
  std::unique_ptr<SMeter> smeter_;  // null without a band
};

}  // namespace xrs_sim
