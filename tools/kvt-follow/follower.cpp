#include "tools/kvt-follow/follower.h"

#include <algorithm>
#include <chrono>

namespace kvtfollow {
namespace {

// KVTBridge's SET FREQ takes the 32-bit word signed: 2^31 Hz and more as its negative counterpart.
std::string FrequencyWord(int64_t hz) {
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(hz)));
}

std::string Hz(int64_t hz) { return std::to_string(hz) + " Hz"; }

}  // namespace

Follower::Follower(kvtclient::ReceiverFeed& feed, std::unique_ptr<Transceiver> transceiver,
                   const FollowerOptions& options)
    : feed_(feed), transceiver_(std::move(transceiver)), options_(options) {}

Follower::~Follower() { Stop(); }

bool Follower::Start(std::string* why) {
  if (options_.direction != Direction::Follow && !transceiver_->CanLead()) {
    *why = transceiver_->Name() + " cannot be led: it only tells";
    return false;
  }
  stop_ = false;
  if (thread_.Start([this] { Run(); })) return true;
  *why = "cannot start the follower's thread";
  return false;
}

void Follower::Stop() {
  if (!thread_.Joinable()) return;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.Join();
  const std::string summary = transceiver_->Summary();
  if (!summary.empty()) Report(transceiver_->Name() + ": " + summary);
}

void Follower::Report(const std::string& text) const {
  if (options_.report) options_.report(text);
}

void Follower::Run() {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds interval(options_.intervalMs);
  // While the transceiver follows the receiver, the feed polls, and every change wakes the wait.
  std::unique_ptr<kvtclient::ReceiverFeed::Watch> watch;
  if (options_.direction != Direction::Follow)
    watch.reset(new kvtclient::ReceiverFeed::Watch(feed_));
  const bool polled = transceiver_->CanLead();
  Clock::time_point nextLook = Clock::now();
  uint64_t seen = 0;
  while (!stop_) {
    // The transceiver is asked once per interval, however often the receiver's values change (its
    // S-meter does at every poll).
    if (!polled || Clock::now() >= nextLook) {
      nextLook = Clock::now() + interval;
      Look();
    }
    if (options_.direction != Direction::Follow && !sourceLost_ && haveRig_) {
      const kvtclient::ReceiverState state = feed_.State(&seen);
      if (state.connected && state.frequency) {
        const Tuning receiver{*state.frequency, options_.mode ? state.mode.value_or("") : ""};
        if (!haveReceiver_ || receiver != lastReceiver_) LeadTransceiver(state);
      }
    }
    if (!polled) continue;  // a broadcast source waits in its read
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(nextLook - Clock::now(), Clock::duration::zero()));
    if (watch) {
      seen = feed_.WaitForChange(seen, left);
    } else {
      std::unique_lock<std::mutex> lock(stopMutex_);
      stopped_.wait_for(lock, left, [this] { return stop_.load(); });
    }
  }
}

void Follower::Look() {
  Tuning rig;
  std::string why;
  const bool polled = transceiver_->CanLead();
  // A broadcast source is waited on in slices, so that a stop is not held up by a long interval.
  const uint32_t wait = polled ? 0 : std::min(options_.intervalMs, kBroadcastWaitMs);
  const ReadResult result = transceiver_->Read(wait, &rig, &why);
  if (stop_) return;  // what a stop cut short is not a trouble to report
  if (!options_.mode) rig.mode.clear();
  if (result == ReadResult::Lost) {
    if (!sourceLost_)
      Report("lost " + transceiver_->Name() + ": " + why +
             "; the receiver stays where it is, and following resumes when it returns");
    sourceLost_ = true;
    haveRig_ = false;
    return;
  }
  if (result != ReadResult::Fresh) return;
  if (sourceLost_) Report(transceiver_->Name() + " is back");
  sourceLost_ = false;
  if (haveRig_ && rig == lastRig_) return;
  if (options_.direction == Direction::Lead) {
    lastRig_ = rig;
    haveRig_ = true;
  } else {
    FollowTransceiver(rig);
  }
}

void Follower::FollowTransceiver(const Tuning& rig) {
  const bool modeChanged = !haveRig_ || rig.mode != lastRig_.mode;
  lastRig_ = rig;
  haveRig_ = true;
  const int64_t hz = rig.hz + options_.offsetHz;
  bool tuned = false;
  if (hz < 1 || hz > kMaxReceiverHz) {
    if (!outOfRange_)
      Report("the transceiver's " + Hz(rig.hz) + " is outside the receiver's range (" + Hz(hz) +
             " with the offset); the receiver stays where it is");
    outOfRange_ = true;
  } else {
    const std::string word = FrequencyWord(hz);
    switch (feed_.Set("SET FREQ " + word, "GET FREQ", word)) {
      case kvtclient::SetOutcome::Done:
        if (outOfRange_ || receiverTrouble_) Report("the receiver follows again, at " + Hz(hz));
        outOfRange_ = receiverTrouble_ = false;
        tuned = true;
        break;
      case kvtclient::SetOutcome::Superseded:  // another client's newer set is where it is
        break;
      case kvtclient::SetOutcome::Ignored:
        if (!outOfRange_)
          Report("the receiver did not take " + Hz(hz) +
                 " (outside its range); it stays where it is");
        outOfRange_ = true;
        break;
      case kvtclient::SetOutcome::NotTaken:
        if (!receiverTrouble_) Report("the receiver is off; it follows once it is on");
        receiverTrouble_ = true;
        haveRig_ = false;  // tried again at the next look
        return;
      case kvtclient::SetOutcome::Failed:
        if (!receiverTrouble_)
          Report("KVTBridge cannot be reached; the receiver follows once it is");
        receiverTrouble_ = true;
        haveRig_ = false;
        return;
    }
  }
  if (stop_) return;
  if (tuned && modeChanged && !rig.mode.empty())
    feed_.Set("SET MODE " + rig.mode, "GET MODE", rig.mode);
  // The receiver as it stands now is what the follower expects to see: not a change to pass back.
  // Its frequency is the one just set, so that a turn of its dial meanwhile is passed on.
  const kvtclient::ReceiverState state = feed_.State();
  if (state.connected && state.frequency) {
    lastReceiver_ =
        Tuning{tuned ? hz : *state.frequency, options_.mode ? state.mode.value_or("") : ""};
    haveReceiver_ = true;
  }
}

void Follower::LeadTransceiver(const kvtclient::ReceiverState& state) {
  const Tuning receiver{*state.frequency, options_.mode ? state.mode.value_or("") : ""};
  const bool first = !haveReceiver_;
  const bool tune = first || receiver.hz != lastReceiver_.hz;
  const bool mode = !receiver.mode.empty() && (first || receiver.mode != lastReceiver_.mode);
  lastReceiver_ = receiver;
  haveReceiver_ = true;
  const int64_t hz = receiver.hz - options_.offsetHz;
  std::string why;
  if (tune && hz < 1) {
    if (!outOfRange_)
      Report("the receiver's " + Hz(receiver.hz) + " less the offset is no frequency for the " +
             "transceiver; it stays where it is");
    outOfRange_ = true;
  } else if (tune && !transceiver_->Tune(hz, &why)) {
    if (!sourceLost_)
      Report("could not set " + transceiver_->Name() + " to " + Hz(hz) + ": " + why);
    sourceLost_ = true;
    haveReceiver_ = false;  // tried again once it answers
    return;
  } else if (tune) {
    outOfRange_ = false;
  }
  if (stop_) return;
  if (mode) {
    if (transceiver_->SetMode(receiver.mode, &why)) {
      modeMissing_ = false;
    } else {
      if (!modeMissing_) Report("the transceiver's mode stays: " + why);
      modeMissing_ = true;
      // Tried again at the next look: the transceiver may only have been slow to answer.
      lastReceiver_.mode.clear();
    }
  }
  // The transceiver as it stands now is what the follower expects to read next (its mode in the
  // transceiver's own naming). A frequency other than the one just set is not taken as expected:
  // the operator may have turned the dial meanwhile, and the next look passes it on.
  Tuning rig;
  if (transceiver_->Read(0, &rig, &why) == ReadResult::Fresh) {
    if (!options_.mode) rig.mode.clear();
    if (tune && hz >= 1) rig.hz = hz;
    lastRig_ = rig;
    haveRig_ = true;
  }
}

}  // namespace kvtfollow
