// The receiver as a program sees it: one KVTBridge connection per program, KVTBridge's answers to
// the GET commands that describe the receiver, and the sets, each followed until the receiver has
// carried it out. Every bridge of a program reads and sets through its one feed, so that however
// many clients the program serves, KVTBridge sees one client.
//
// Reads are answered from what KVTBridge last reported, without crossing to it. The feed asks
// KVTBridge only while somebody needs it: while a watcher is registered (a client with
// auto-information on, an open page), and for a while (kLingerMs) after the last read. The first
// read after a quiet spell waits for one fresh poll; the reads after it are answered at once. A
// program that nobody uses costs KVTBridge nothing.
//
// Threading: every member may be called from any thread. The feed's own thread polls; a set polls
// on its caller's thread while it waits for the receiver. One exchange at a time crosses the
// connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kvtbridge/protocol.h"
#include "tools/kvt-client/kvt_client.h"

namespace kvtclient {

// The GET commands the feed follows, in the order it asks them. The first ones change at the
// receiver and are asked at every poll; the describing ones at connecting and about once a second.
inline constexpr std::array<const char*, 10> kFollowedGets = {
    "GET FREQ",  "GET MODE",   "GET BANDWIDTH", "GET VOLUME",        "GET MUTE",
    "GET POWER", "GET SMETER", "GET RECEIVER",  "GET SERIAL NUMBER", "GET VOLUME MAXIMUM"};
constexpr size_t kChangingGets = 7;

// What a set came to.
enum class SetOutcome {
  Done,      // the receiver reports the value asked for, or what it made of it
  NotTaken,  // KVTBridge took no SET: the receiver is off
  Ignored,   // KVTBridge took it, and the receiver did not carry it out in time (out of range)
  Failed,    // KVTBridge not reachable, gone or silent
};

// What the command layers ask of the receiver; ReceiverFeed answers it, the tests give a fake.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // KVTBridge's last answer to `get`, one of kFollowedGets, exactly as it sent it; false while
  // KVTBridge cannot be reached.
  virtual bool Get(const std::string& get, std::string* reply) = 0;
  // Sends `set` (a KVTBridge SET line) and waits until `get` reports `wanted`, or another value
  // than before the set: what the receiver made of the request (a volume held at its maximum).
  // `now`, when given, gets the value `get` reports at the end.
  virtual SetOutcome Set(const std::string& set, const std::string& get, const std::string& wanted,
                         std::string* now = nullptr) = 0;
};

// A set is answered once KVTBridge reports its effect, so that a read right after the answer
// returns the new value. KVTBridge hands a request to the receiver at the server's next recurring
// notification and reports the outcome when the server notifies it of the change; the wait leaves
// room for a server ten times slower than xrs-sim's 100 ms tick. A set the receiver has not
// carried out by then is Ignored.
constexpr uint32_t kSetWaitMs = 1500;
// How often a waiting set asks KVTBridge again: a loopback round trip, a handful at most at once
// (one set per setting at a time).
constexpr uint32_t kSetPollMs = 5;
// How long the feed goes on polling after a read: longer than the period at which any client polls
// a radio (Hamlib's programs, loggers: 0.1 to 1 s), so that a client that polls never waits.
constexpr uint32_t kLingerMs = 10000;

// The state as a page or a status shows it, derived from KVTBridge's answers; a value the receiver
// has not reported is empty.
struct ReceiverState {
  bool connected = false;  // KVTBridge answers
  std::optional<std::string> receiver, serial, mode;
  std::optional<int64_t> frequency;  // Hz, 1 to 2^32 - 1
  std::optional<int32_t> bandwidth, volume, volumeMaximum, mute, power, smeter;
  bool operator==(const ReceiverState& other) const;
  bool operator!=(const ReceiverState& other) const { return !(*this == other); }
};

// One point of the S-meter's recent history.
struct LevelSample {
  int64_t unixMs;
  int32_t dbm;
};

struct FeedOptions {
  uint32_t kvtAddress = 0x7F000001;
  uint16_t kvtPort = kvtbridge::kPort;
  // How often the changing values are asked for while somebody needs them: a change at the
  // receiver shows within one interval plus one exchange. 50 ms is below the period at which any
  // client polls a radio (0.1 to 1 s) and a tenth of the 500 ms for which Hamlib's own rig cache
  // answers a read by default, so no client sees a value older than it would from a real rig.
  uint32_t intervalMs = 50;
  uint32_t lingerMs = kLingerMs;  // how long the feed goes on polling after a read
  KvtClientOptions client;        // the connection's time-outs
  // Told when KVTBridge is reached (true) or lost (false), on the thread that found it, with the
  // connection held: it must not read or set through the feed.
  std::function<void(bool)> onConnection;
  uint32_t historySeconds = 0;   // the S-meter history kept (0: none)
  uint32_t historyStepMs = 500;  // one history point per this many ms
};

// The feed of a bridge program: a reply may take `replyTimeoutMs`, a connection `connectBudgetMs`,
// its attempts made again while that lasts (what the bridge's clients wait decides both).
FeedOptions BridgeFeedOptions(uint32_t kvtAddress, uint16_t kvtPort, uint32_t replyTimeoutMs,
                              uint32_t connectBudgetMs);

class ReceiverFeed : public Receiver {
 public:
  explicit ReceiverFeed(const FeedOptions& options);
  ~ReceiverFeed() override;
  ReceiverFeed(const ReceiverFeed&) = delete;
  ReceiverFeed& operator=(const ReceiverFeed&) = delete;

  void Start();
  // Ends the feed's thread and the connection; waits and reads end at once, unanswered.
  void Stop();
  bool Stopping() const;

  bool Get(const std::string& get, std::string* reply) override;
  SetOutcome Set(const std::string& set, const std::string& get, const std::string& wanted,
                 std::string* now = nullptr) override;

  // While a Watch lives the feed polls at its interval, so that WaitForChange sees every change.
  class Watch {
   public:
    explicit Watch(ReceiverFeed& feed);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    ReceiverFeed& feed_;
  };

  // The state and its sequence number, which grows with every change of KVTBridge's answers.
  ReceiverState State(uint64_t* sequence = nullptr) const;
  std::deque<LevelSample> History() const;
  // Waits until the sequence number passes `seen`, the timeout ends or the feed stops. Returns the
  // current sequence number.
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  struct Answers {
    bool connected = false;
    std::array<std::string, kFollowedGets.size()> replies;
    bool operator==(const Answers& other) const {
      return connected == other.connected && replies == other.replies;
    }
  };

  void Run();
  bool Wanted(std::chrono::steady_clock::time_point now) const;  // under mutex_
  // One exchange with KVTBridge (the describing values too on a new connection and about once a
  // second), published; false when KVTBridge could not be asked.
  bool Poll();
  static int IndexOf(const std::string& get);

  const FeedOptions options_;
  std::thread thread_;

  mutable std::mutex mutex_;  // everything below it but the link
  mutable std::condition_variable changed_;
  Answers answers_;
  uint64_t sequence_ = 1;
  std::deque<LevelSample> history_;
  bool stop_ = false;
  int watchers_ = 0;
  std::chrono::steady_clock::time_point lastRead_{};
  // The thread polls at its interval (somebody needs it), so the answers are fresh.
  bool polling_ = false;
  uint64_t pollsStarted_ = 0;  // tickets: a read on a quiet feed waits for a poll after it
  uint64_t pollsFinished_ = 0;

  std::mutex linkMutex_;  // one exchange on the connection at a time; taken before mutex_
  KvtClient link_;
  std::chrono::steady_clock::time_point lastFull_{};  // under linkMutex_
  bool wasConnected_ = false;                         // under linkMutex_

  // One set per setting at a time: KVTBridge keeps one waiting request per setting, and a second
  // would replace the first before the receiver saw it.
  std::array<std::mutex, kFollowedGets.size()> setMutexes_;
  std::atomic<int> settings_{0};  // sets under way: the feed's thread leaves them the connection
};

}  // namespace kvtclient
