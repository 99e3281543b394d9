// The scan's decisions, apart from any receiver and any clock: which channel to tune next, when a
// level counts, when a hit starts and ends. Its host (Scanner) carries out each step and reports
// back what the receiver did, with the time on one monotonic clock in ms.
//
// A channel is tuned; once the receiver reports it (Tuned), levels are discarded for `settleMs`,
// and the first reading after that decides: at or above the threshold a hit starts, else the scan
// goes on. During a hit a reading at or above threshold - hysteresis is the signal; the hit ends
// when it has been gone for `hangMs` (the hit's end is the last reading that had it), when it has
// lasted `dwellMs` (if set), or when the priority channel is due. The priority channel is looked
// at every `priorityEveryMs` (if set), between channels and during a hit elsewhere, which that
// look ends; afterwards the scan goes on where it was, on the channel it left.
//
// Not thread-safe: one host thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvt-scan/memories.h"

namespace kvtscan {

struct MachineOptions {
  int32_t thresholdDbm = -100;
  uint32_t hysteresisDb = 3;
  uint32_t hangMs = 2000;
  uint32_t dwellMs = 0;
  uint32_t priorityEveryMs = 0;
  uint32_t settleMs = 350;
  bool lockoutHits = false;
};

struct MachineHit {
  size_t channel = 0;  // its index among the machine's channels
  int64_t startMs = 0, endMs = 0;
  int32_t peakDbm = 0;
  double meanDbm = 0;
  bool lockedOut = false;  // lockoutHits: the channel is locked out from now on
};

class ScanMachine {
 public:
  struct Step {
    enum Kind {
      Tune,  // tune `channel`, then Tuned() or TuneFailed()
      Read,  // a reading taken after `notBeforeMs`, then Level()
      Done,  // nothing left to scan: every channel is locked out
    };
    Kind kind;
    size_t channel;
    int64_t notBeforeMs;
  };

  // `priority`: the index of the priority channel, or -1. Locked-out channels are skipped.
  ScanMachine(std::vector<Channel> channels, int priority, const MachineOptions& options);

  Step Next() const;
  // The receiver reports the channel of the last Tune step at `ms`.
  void Tuned(int64_t ms);
  // The channel of the last Tune step cannot be tuned: it is left out of this scan.
  void TuneFailed();
  // A reading of the Read step. Returns the hit that started or ended with it, if any
  // (`started`/`ended` true).
  void Level(int64_t ms, int32_t dbm, bool* started, bool* ended, MachineHit* hit);
  // Ends the hit under way at `ms` (the end of the scan): true with it in `hit`.
  bool Stop(int64_t ms, MachineHit* hit);

  bool OnHit() const { return state_ == State::Active; }
  const MachineHit& CurrentHit() const { return hit_; }
  const std::vector<Channel>& channels() const { return channels_; }

 private:
  enum class State { Tune, Sample, Active, Done };
  // The next channel to tune after the current one (the priority channel when it is due).
  void Advance(int64_t ms);
  void EndHit(int64_t endMs, MachineHit* hit);
  bool PriorityDue(int64_t ms) const;

  std::vector<Channel> channels_;
  const int priority_;
  const MachineOptions options_;
  State state_ = State::Tune;
  size_t at_ = 0;
  int resumeAt_ = -1;  // after a look at the priority channel: the channel to go on from
  int64_t settledMs_ = 0;
  int64_t priorityLookMs_ = 0;
  MachineHit hit_;
  int64_t lastHeardMs_ = 0;
  bool heard_ = false;  // the last reading had the signal
  double sum_ = 0;
  uint64_t count_ = 0;
};

}  // namespace kvtscan
