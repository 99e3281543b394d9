/*
 * Decides a scan step by step while its host does the tuning and reading. The host asks Next for a
 * step, carries it out and reports through Tuned, TuneFailed or Level; these reports move the
 * state from Tune to Sample, to Active if a hit starts, and through Advance to Tune again. Next
 * changes nothing, so its answer stays the same until a report arrives.
 */
#include "tools/kvt-scan/scan_machine.h"

#include <algorithm>

namespace kvtscan {

ScanMachine::ScanMachine(std::vector<Channel> channels, int priority, const MachineOptions& options)
    : channels_(std::move(channels)), priority_(priority), options_(options) {
  if (channels_.empty()) {
    state_ = State::Done;
    return;
  }
  // Starting on the last channel makes Advance try index 0 first.
  at_ = channels_.size() - 1;
  Advance(0);
}

ScanMachine::Step ScanMachine::Next() const {
  switch (state_) {
    case State::Tune: return {Step::Tune, at_, 0};
    case State::Sample: return {Step::Read, at_, settledMs_};
    case State::Active: return {Step::Read, at_, 0};
    case State::Done: break;
  }
  return {Step::Done, 0, 0};
}

void ScanMachine::Tuned(int64_t ms) {
  settledMs_ = ms + options_.settleMs;
  if (static_cast<int>(at_) == priority_) priorityLookMs_ = ms;
  state_ = State::Sample;
}

void ScanMachine::TuneFailed() {
  channels_[at_].lockout = true;
  // Time 0 keeps the priority look from falling due here; a later Advance with a real time catches
  // up.
  Advance(0);
}

bool ScanMachine::PriorityDue(int64_t ms) const {
  return priority_ >= 0 && options_.priorityEveryMs > 0 && static_cast<int>(at_) != priority_ &&
         !channels_[priority_].lockout && ms - priorityLookMs_ >= options_.priorityEveryMs;
}

void ScanMachine::Advance(int64_t ms) {
  if (PriorityDue(ms)) {
    resumeAt_ = static_cast<int>(at_);
    at_ = static_cast<size_t>(priority_);
    state_ = State::Tune;
    return;
  }
  // From a look at the priority channel, the scan goes on from the channel it left (which is
  // looked at again: a hit there ended for the look).
  size_t from = at_;
  bool again = false;
  if (resumeAt_ >= 0) {
    from = static_cast<size_t>(resumeAt_);
    again = true;
    resumeAt_ = -1;
  }
  // Step 0 retries the channel left for the look. Otherwise the current channel comes last: from 1
  // of 3 the order is 2, 0, 1, so a lone open channel is tuned again.
  for (size_t step = again ? 0 : 1; step <= channels_.size(); ++step) {
    const size_t candidate = (from + step) % channels_.size();
    if (!channels_[candidate].lockout) {
      at_ = candidate;
      state_ = State::Tune;
      return;
    }
  }
  state_ = State::Done;
}

void ScanMachine::EndHit(int64_t endMs, MachineHit* hit) {
  hit_.endMs = endMs;
  hit_.meanDbm = count_ > 0 ? sum_ / static_cast<double>(count_) : hit_.peakDbm;
  // Must come before the caller's Advance, which then skips the channel.
  if (options_.lockoutHits) {
    channels_[hit_.channel].lockout = true;
    hit_.lockedOut = true;
  }
  *hit = hit_;
}

void ScanMachine::Level(int64_t ms, int32_t dbm, bool* started, bool* ended, MachineHit* hit) {
  *started = *ended = false;
  if (state_ == State::Sample && ms < settledMs_) return;  // the old channel's, or the settling
  if (static_cast<int>(at_) == priority_) priorityLookMs_ = ms;
  if (state_ == State::Sample) {
    if (dbm < options_.thresholdDbm) {
      Advance(ms);
      return;
    }
    state_ = State::Active;
    hit_ = MachineHit{};
    hit_.channel = at_;
    hit_.startMs = ms;
    hit_.peakDbm = dbm;
    sum_ = dbm;
    count_ = 1;
    lastHeardMs_ = ms;
    heard_ = true;
    *started = true;
    *hit = hit_;
    return;
  }
  if (state_ != State::Active) return;
  // With a threshold of -100 and a hysteresis of 3, a hit starts at -100 but lasts down to -103.
  // Weaker readings count in neither peak nor mean.
  heard_ = dbm >= options_.thresholdDbm - static_cast<int32_t>(options_.hysteresisDb);
  if (heard_) {
    lastHeardMs_ = ms;
    hit_.peakDbm = std::max(hit_.peakDbm, dbm);
    sum_ += dbm;
    ++count_;
  }
  int64_t endMs = -1;
  // Last heard at 5000 with a hang of 2000, a silent reading at 7000 ends the hit, dated 5000.
  if (!heard_ && ms - lastHeardMs_ >= options_.hangMs) {
    endMs = lastHeardMs_;
  } else if (options_.dwellMs > 0 && ms - hit_.startMs >= options_.dwellMs) {
    endMs = heard_ ? ms : lastHeardMs_;
  } else if (PriorityDue(ms)) {
    endMs = heard_ ? ms : lastHeardMs_;
  }
  if (endMs < 0) return;
  EndHit(endMs, hit);
  *ended = true;
  Advance(ms);
}

bool ScanMachine::Stop(int64_t ms, MachineHit* hit) {
  if (state_ != State::Active) return false;
  EndHit(heard_ ? ms : lastHeardMs_, hit);
  state_ = State::Done;
  return true;
}

}  // namespace kvtscan
