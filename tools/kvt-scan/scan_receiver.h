// The receiver as the scanner uses it: tune a channel, and readings of its level, each known to
// have been taken after a given instant. FeedReceiver is the one over the receiver feed (the only
// code of the scanner that uses the feed); the tests give a fake.
//
// How a level is known to belong to the channel: Tune is answered once the receiver reports the
// new frequency (the feed's set waits for that), and Read(notBefore) answers only with a reading
// that the feed got after `notBefore`: one from a poll that changed what KVTBridge reports, or,
// when nothing changed, the answers as they stand a full poll period after it. The scanner asks
// for readings after the moment of the tune plus its settling time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kvtclient {
class ReceiverFeed;
}

namespace kvtscan {

struct Tuning {
  uint64_t frequencyHz = 0;
  std::string mode;          // empty: left as it is
  uint32_t bandwidthHz = 0;  // 0: left as it is
};

struct Reading {
  int64_t ms = 0;  // on the receiver's NowMs clock
  int32_t dbm = 0;
  uint64_t frequencyHz = 0;  // what the receiver reports with the level
  std::string mode;
};

class ScanReceiver {
 public:
  enum class Result {
    Done,
    Refused,  // the receiver did not take the value (beyond its range)
    Lost,     // KVTBridge cannot be reached, or the receiver is off
    Moved,    // somebody else set the receiver meanwhile, and the receiver did theirs
  };
  virtual ~ScanReceiver() = default;
  // A monotonic clock in ms, which every time here is on.
  virtual int64_t NowMs() = 0;
  virtual Result Current(Tuning* tuning) = 0;
  // Sets the mode and the bandwidth where `wanted` has them, then the frequency; answered once the
  // receiver reports the frequency, with that moment in `reportedMs`.
  virtual Result Tune(const Tuning& wanted, int64_t* reportedMs) = 0;
  // A reading the receiver's feed got after `notBeforeMs` (and after the last Read's).
  virtual Result Read(int64_t notBeforeMs, Reading* reading) = 0;
  // Waits `ms`, or less once the scan is stopped.
  virtual void Pause(uint32_t ms) = 0;
};

// Over `feed` (started, outliving this), which polls every `feedIntervalMs`; waits end soon after
// `stop` is set.
std::unique_ptr<ScanReceiver> FeedReceiver(kvtclient::ReceiverFeed& feed, uint32_t feedIntervalMs,
                                           const std::atomic<bool>& stop);

}  // namespace kvtscan
