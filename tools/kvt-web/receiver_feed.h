// The receiver as kvt-web sees it: one KVTBridge connection, polled at a short interval, whose
// changes wake every waiting page at once, and the sets the pages ask for. Pages cost KVTBridge
// nothing: however many are open, KVTBridge sees this one client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kvtbridge/protocol.h"
#include "tools/kvt-client/kvt_client.h"

namespace kvtweb {

// What the receiver last reported; a value it has not reported is empty.
struct ReceiverState {
  bool connected = false;  // KVTBridge answers
  std::optional<std::string> receiver, serial, mode;
  std::optional<int64_t> frequency;  // Hz, 0 to 2^32 - 1
  std::optional<int32_t> bandwidth, volume, volumeMaximum, mute, power, smeter;
  bool operator==(const ReceiverState& other) const;
  bool operator!=(const ReceiverState& other) const { return !(*this == other); }
};

// One point of the S-meter's recent history.
struct LevelSample {
  int64_t unixMs;
  int32_t dbm;
};

// The outcome of a set, as the page reports it.
enum class SetOutcome {
  Applied,       // the receiver reports the value asked for
  Adjusted,      // the receiver reports a different new value (a volume held to its maximum)
  NotTaken,      // KVTBridge refused it: the receiver is off
  Ignored,       // KVTBridge took it, but the receiver did not change (outside its range)
  Disconnected,  // KVTBridge not reachable
  Invalid,       // not a setting, or a value no receiver takes
};
const char* SetOutcomeName(SetOutcome outcome);

struct FeedOptions {
  uint32_t kvtAddress = 0x7F000001;
  uint16_t kvtPort = kvtbridge::kPort;
  uint32_t intervalMs = 50;  // how often the changing values are asked for
  // A KVTBridge silent for longer counts as gone. Generous: the Windows build's KVTBridge answers
  // slowly on a busy machine, and a page that flickers "disconnected" helps nobody.
  uint32_t kvtTimeoutMs = 3000;
  // Told when KVTBridge is reached (true) or lost (false), on the feed's thread.
  std::function<void(bool)> onConnection;
  uint32_t confirmMs = 2000;      // how long a taken set may take to show
  uint32_t historySeconds = 300;  // the S-meter history kept for a new page
  uint32_t historyStepMs = 500;   // one history point per this many ms
};

class ReceiverFeed {
 public:
  explicit ReceiverFeed(const FeedOptions& options);
  ~ReceiverFeed();
  ReceiverFeed(const ReceiverFeed&) = delete;
  ReceiverFeed& operator=(const ReceiverFeed&) = delete;

  void Start();
  void Stop();

  // The state and its sequence number, which grows with every change.
  ReceiverState State(uint64_t* sequence) const;
  std::deque<LevelSample> History() const;
  // Waits until the sequence number passes `seen`, the timeout ends or the feed stops. Returns the
  // current sequence number.
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const;
  bool Stopping() const;

  // A set by name ("frequency", "mode", "bandwidth", "volume", "mute"), checked and sent as
  // KVTBridge's SET command, and followed until the receiver reports its effect.
  SetOutcome Set(const std::string& name, const std::string& value, std::string* message);

 private:
  void Run();
  bool Poll(bool full);
  void Publish(const ReceiverState& next);

  FeedOptions options_;
  std::thread thread_;
  mutable std::mutex mutex_;  // state_, sequence_, history_, stop_
  mutable std::condition_variable changed_;
  ReceiverState state_;
  uint64_t sequence_ = 1;
  std::deque<LevelSample> history_;
  bool stop_ = false;
  bool wasConnected_ = false;  // the feed's thread only
  std::mutex linkMutex_;       // one exchange on the connection at a time
  kvtclient::KvtClient link_;
};

}  // namespace kvtweb
