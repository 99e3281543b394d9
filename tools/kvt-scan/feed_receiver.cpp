// The scanner's one use of the receiver feed (scan_receiver.h).
#include <algorithm>

#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-scan/scan_receiver.h"

namespace kvtscan {
namespace {

using Clock = std::chrono::steady_clock;
using kvtclient::SetOutcome;

// Waits are cut into slices this long, so that a stop is seen soon.
constexpr int64_t kSliceMs = 50;

class Feed : public ScanReceiver {
 public:
  Feed(kvtclient::ReceiverFeed& feed, uint32_t intervalMs, const std::atomic<bool>& stop)
      : feed_(feed), intervalMs_(intervalMs), stop_(stop), watch_(feed), start_(Clock::now()) {}

  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

  Result Current(Tuning* tuning) override {
    std::string ignored;
    // A quiet feed answers a read only after a fresh poll.
    if (!feed_.Get("GET FREQ", &ignored)) return Result::Lost;
    const kvtclient::ReceiverState state = feed_.State();
    if (!state.connected || !state.frequency || !state.power || *state.power <= 0)
      return Result::Lost;
    tuning->frequencyHz = static_cast<uint64_t>(*state.frequency);
    tuning->mode = state.mode.value_or("");
    tuning->bandwidthHz = static_cast<uint32_t>(std::max(0, state.bandwidth.value_or(0)));
    return Result::Done;
  }

  Result Tune(const Tuning& wanted, int64_t* reportedMs) override {
    if (!wanted.mode.empty()) {
      const Result mode = Outcome(feed_.Set("SET MODE " + wanted.mode, "GET MODE", wanted.mode));
      if (mode != Result::Done) return mode;
    }
    if (wanted.bandwidthHz > 0) {
      const std::string hz = std::to_string(wanted.bandwidthHz);
      const Result bandwidth = Outcome(feed_.Set("SET BANDWIDTH " + hz, "GET BANDWIDTH", hz));
      if (bandwidth != Result::Done) return bandwidth;
    }
    // KVTBridge takes the 32-bit tuning word signed.
    const std::string word =
        std::to_string(static_cast<int32_t>(static_cast<uint32_t>(wanted.frequencyHz)));
    std::string now;
    const Result frequency = Outcome(feed_.Set("SET FREQ " + word, "GET FREQ", word, &now));
    *reportedMs = NowMs();
    if (frequency != Result::Done) return frequency;
    return now == word ? Result::Done : Result::Refused;
  }

  Result Read(int64_t notBeforeMs, Reading* reading) override {
    if (NowMs() < notBeforeMs) Sleep(notBeforeMs - NowMs());
    if (Ended()) return Result::Lost;
    // A change after this instant is a poll after it; without one, the answers a whole poll
    // period (and an exchange) later are what a poll after it found.
    uint64_t sequence = 0;
    feed_.State(&sequence);
    const int64_t fresh = 2 * int64_t{intervalMs_} + kSliceMs;
    const int64_t until = NowMs() + fresh;
    uint64_t seen = sequence;
    while (seen == sequence && NowMs() < until && !Ended()) {
      seen = feed_.WaitForChange(sequence,
                                 std::chrono::milliseconds(std::min(kSliceMs, until - NowMs())));
    }
    const kvtclient::ReceiverState state = feed_.State();
    if (!state.connected || !state.frequency || !state.smeter) return Result::Lost;
    reading->ms = NowMs();
    reading->dbm = *state.smeter;
    reading->frequencyHz = static_cast<uint64_t>(*state.frequency);
    reading->mode = state.mode.value_or("");
    return Result::Done;
  }

  void Pause(uint32_t ms) override { Sleep(ms); }

 private:
  static Result Outcome(SetOutcome outcome) {
    switch (outcome) {
      case SetOutcome::Done: return Result::Done;
      case SetOutcome::Ignored: return Result::Refused;
      case SetOutcome::Superseded: return Result::Moved;
      case SetOutcome::NotTaken:
      case SetOutcome::Failed: break;
    }
    return Result::Lost;
  }

  bool Ended() const { return stop_ || feed_.Stopping(); }

  // Every poll may change the sequence (the level jitters), so the wait goes on after each.
  void Sleep(int64_t ms) {
    const int64_t until = NowMs() + ms;
    while (!Ended() && NowMs() < until) {
      uint64_t sequence = 0;
      feed_.State(&sequence);
      feed_.WaitForChange(sequence, std::chrono::milliseconds(std::min(kSliceMs, until - NowMs())));
    }
  }

  kvtclient::ReceiverFeed& feed_;
  const uint32_t intervalMs_;
  const std::atomic<bool>& stop_;
  kvtclient::ReceiverFeed::Watch watch_;  // the feed polls at its interval while the scan runs
  const Clock::time_point start_;
};

}  // namespace

std::unique_ptr<ScanReceiver> FeedReceiver(kvtclient::ReceiverFeed& feed, uint32_t feedIntervalMs,
                                           const std::atomic<bool>& stop) {
  return std::unique_ptr<ScanReceiver>(new Feed(feed, feedIntervalMs, stop));
}

}  // namespace kvtscan
