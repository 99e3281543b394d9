// The job of kvt-follow, for any program that hosts it (kvt-follow itself, kvt-hub): keeps the
// receiver on the transceiver's frequency plus an offset, and its mode, or the transceiver on the
// receiver's, or both ways.
//
// Both ways without ping-pong: each side's last value is remembered as it stood after the follower
// set it, so a change the follower made is what it expects to read back, not a change of that
// side; only a value that differs from the remembered one is passed on. When both sides change
// between two looks, the transceiver's change wins and the receiver follows it.
//
// Threading: Start and Stop from one thread (the host's); the follower runs on a thread of its own
// and tells what happens through `report`, on that thread, each trouble once until it clears.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/threads.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-follow/transceiver.h"

namespace kvtfollow {

enum class Direction {
  Follow,  // the receiver follows the transceiver
  Lead,    // the transceiver follows the receiver
  Both,
};

// The receiver's tuning word is 32 bits: 1 Hz to 2^32 - 1 Hz.
constexpr int64_t kMaxReceiverHz = 4294967295LL;
constexpr uint32_t kDefaultIntervalMs = 250;
constexpr uint32_t kMinIntervalMs = 20;
constexpr uint32_t kMaxIntervalMs = 5000;
// The longest a broadcast source's packet is waited for at once, between looks at a stop.
constexpr uint32_t kBroadcastWaitMs = 250;

struct FollowerOptions {
  Direction direction = Direction::Follow;
  int64_t offsetHz = 0;                      // receiver = transceiver + offset
  bool mode = true;                          // false: frequency only
  uint32_t intervalMs = kDefaultIntervalMs;  // how often the transceiver is asked
  std::function<void(const std::string&)> report;
};

class Follower {
 public:
  // `feed` must outlive the follower; the follower owns `transceiver`.
  Follower(kvtclient::ReceiverFeed& feed, std::unique_ptr<Transceiver> transceiver,
           const FollowerOptions& options);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // False when the direction needs a transceiver that can be led and this one cannot, or when no
  // thread can be started.
  bool Start(std::string* why);
  // Ends the thread once the step under way is done: one exchange with the transceiver (bounded
  // by its link's time-out), or one set of the receiver (kvtclient::kSetWaitMs); a broadcast
  // source is waited on for at most kBroadcastWaitMs at a time. Then reports the source's summary.
  void Stop();

 private:
  void Run();
  // Reads the transceiver and, unless it leads, passes a change on to the receiver.
  void Look();
  void Report(const std::string& text) const;
  // Each passes on a change of one side to the other, and notes the other side as it then stands.
  void FollowTransceiver(const Tuning& rig);
  void LeadTransceiver(const kvtclient::ReceiverState& state);

  kvtclient::ReceiverFeed& feed_;
  const std::unique_ptr<Transceiver> transceiver_;
  const FollowerOptions options_;
  platform::Thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex stopMutex_;
  std::condition_variable stopped_;

  // On the follower's thread only.
  bool haveRig_ = false;  // lastRig_ holds the transceiver as last seen or set
  Tuning lastRig_;
  bool haveReceiver_ = false;  // lastReceiver_ holds the receiver as last seen or set
  Tuning lastReceiver_;
  bool sourceLost_ = false, receiverTrouble_ = false, outOfRange_ = false, modeMissing_ = false;
};

}  // namespace kvtfollow
