// The receiver as a program sees it: one KVTBridge connection per program, KVTBridge's answers to
// the GET commands that describe the receiver, and the sets, each sent at once and followed until
// the receiver has carried it out or another client's newer one. Every bridge of a program reads
// and sets through its one feed, so that however many clients the program serves, KVTBridge sees
// one client.
//
// Reads are answered from what KVTBridge last reported, without crossing to it. The feed asks
// KVTBridge only while somebody needs it: while a watcher is registered (a client with
// auto-information on, an open page), and for a while (kLingerMs) after the last read. The first
// read after a quiet spell waits for one fresh poll; the reads after it are answered at once. A
// program that nobody uses costs KVTBridge nothing.
//
// Threading: every member may be called from any thread. The feed's own thread polls, for every
// set waiting at once; a set sends its SET line on its caller's thread. One exchange at a time
// crosses the connection.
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

// The values the feed follows, by name.
enum class Followed : size_t {
  Frequency,
  Bandwidth,
  Volume,
  Mute,
  Power,
  Smeter,
  Receiver,
  Serial,
  VolumeMaximum,
  Mode,
  Count,  // not a value: how many there are
};

// How a followed value is asked for. The changing ones are asked at every poll; the describing
// ones at connecting and about once a second.
struct FollowedGet {
  Followed value;
  const char* get;  // the GET command, exactly as a command layer names it
  bool changing;
};

// Every followed value, in the order the feed asks them.
inline constexpr std::array<FollowedGet, static_cast<size_t>(Followed::Count)> kFollowedGets = {{
    {Followed::Frequency, "GET FREQ", true},
    {Followed::Bandwidth, "GET BANDWIDTH", true},
    {Followed::Volume, "GET VOLUME", true},
    {Followed::Mute, "GET MUTE", true},
    {Followed::Power, "GET POWER", true},
    {Followed::Smeter, "GET SMETER", true},
    {Followed::Receiver, "GET RECEIVER", false},
    {Followed::Serial, "GET SERIAL NUMBER", false},
    {Followed::VolumeMaximum, "GET VOLUME MAXIMUM", false},
    {Followed::Mode, "GET MODE", true},
}};

// The table holds each value once, at the place its name gives, so that a row moved or left out
// fails the build instead of making every bridge report one value as another.
constexpr bool FollowedTableInOrder() {
  for (size_t i = 0; i < kFollowedGets.size(); ++i) {
    if (static_cast<size_t>(kFollowedGets[i].value) != i || kFollowedGets[i].get == nullptr)
      return false;
  }
  return true;
}
static_assert(FollowedTableInOrder(), "kFollowedGets: one row per Followed value, in its order");
// Every poll ends with the mode, a word, which is never the closing GET VERSION's number: a reply
// line missing from a poll shows at once (KvtClient::Ask).
static_assert(kFollowedGets.back().value == Followed::Mode && kFollowedGets.back().changing,
              "kFollowedGets: the mode is asked last at every poll");

// One T per followed value, addressed by name.
template <typename T>
class PerFollowed {
 public:
  T& operator[](Followed value) { return items_[static_cast<size_t>(value)]; }
  const T& operator[](Followed value) const { return items_[static_cast<size_t>(value)]; }
  bool operator==(const PerFollowed& other) const { return items_ == other.items_; }

 private:
  std::array<T, kFollowedGets.size()> items_{};
};

// The followed value a GET command names; nullptr for one the feed does not follow.
const FollowedGet* FindFollowed(const std::string& get);

// What a set came to.
enum class SetOutcome {
  Done,      // the receiver reports the value asked for, or what it made of it
  NotTaken,  // KVTBridge took no SET: the receiver is off
  Ignored,   // KVTBridge took it, and the receiver did not carry it out in time (out of range)
  Failed,    // KVTBridge not reachable, gone or silent
  // Another client's set of the same setting, taken by KVTBridge after this one and before the
  // receiver carried this one out, replaced it: the receiver did the newer one.
  Superseded,
};

// What the command layers ask of the receiver; ReceiverFeed answers it, the tests give a fake.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // KVTBridge's last answer to `get`, one of kFollowedGets, exactly as it sent it; false while
  // KVTBridge cannot be reached.
  virtual bool Get(const std::string& get, std::string* reply) = 0;
  // Sends `set` (a KVTBridge SET line) and waits until `get` reports `wanted`, or another value
  // than before the set: what the receiver made of the request (a volume held at its maximum), or
  // the value of another client's newer set of the same setting (Superseded). A frequency beyond
  // a known edge of the receiver's range is Ignored at once, unsent. `now`, when given, gets the
  // value `get` reports at the end.
  virtual SetOutcome Set(const std::string& set, const std::string& get, const std::string& wanted,
                         std::string* now = nullptr) = 0;
};

// The receiver's frequency range as the feed learns it from the sets: KVTBridge does not state it,
// but a range is one interval, so a frequency the receiver did not take beyond every one it is
// known to have been on marks an edge, and a set at or beyond an edge is refused at once. What is
// learned holds for one receiver (its model and serial number as KVTBridge reports them) on one
// connection; a frequency the receiver reports beyond an edge removes the edges.
struct FrequencyRange {
  std::string receiver, serialNumber;                // whose range it is
  std::optional<int64_t> lowestTaken, highestTaken;  // Hz, reported by the receiver
  std::optional<int64_t> below, above;               // edges: nothing at or beyond them is taken
  bool Beyond(int64_t hz) const;
  void NotTaken(int64_t hz);  // a set of `hz` that the receiver did not carry out
  // Each poll's answers: `hz` the frequency reported, if any.
  void Follow(bool connected, const std::string& model, const std::string& serial,
              std::optional<int64_t> hz);
};

// A set is answered once KVTBridge reports its effect, so that a read right after the answer
// returns the new value. KVTBridge hands a request to the receiver at the server's next recurring
// notification and reports the outcome when the server notifies it of the change; the wait leaves
// room for a server ten times slower than xrs-sim's 100 ms tick. A set the receiver has not
// carried out by then is Ignored (Superseded when a newer set of another value was taken after it).
constexpr uint32_t kSetWaitMs = 1500;
// How often the feed asks KVTBridge while sets wait for the receiver: one poll serves every set
// waiting, so however many clients set at once, KVTBridge sees one poll per this many ms and one
// SET line per set.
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

// Writes "receiver feed: " and why to standard error.
void ReportLost(const std::string& why);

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
  // Told why, on the same terms, when the feed gives up a connection: KVTBridge gone, silent, or
  // its lines out of step with what was asked (said once while the same fault goes on). Its state
  // is then unknown until a new connection answers. By default a line on standard error.
  std::function<void(const std::string&)> onLost = ReportLost;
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
    PerFollowed<std::string> replies;
    bool operator==(const Answers& other) const {
      return connected == other.connected && replies == other.replies;
    }
  };

  void Run();
  bool Wanted(std::chrono::steady_clock::time_point now) const;  // under mutex_
  // One exchange with KVTBridge (the describing values too on a new connection and about once a
  // second), published; false when KVTBridge could not be asked.
  bool Poll();
  // Publishes what a poll learned (`ok`) or that nothing is known; under linkMutex_.
  void Publish(bool ok, const Answers& next, uint64_t ticket);
  // Waits for poll `ticket` and gives the value of `at` it found; false when KVTBridge could not
  // be asked or the feed stops.
  bool AwaitPoll(uint64_t ticket, Followed at, std::string* value);
  // How long a poll may take, a new connection's included.
  std::chrono::milliseconds PollBound() const;
  // Follows set `id` of `at`, taken by KVTBridge, from poll `ticket` on, until the receiver
  // reports its effect or a newer set's, or kSetWaitMs have passed.
  SetOutcome Follow(Followed at, uint64_t id, uint64_t ticket, const std::string& before,
                    const std::string& wanted, std::optional<int64_t> hz, std::string* now);

  // How many of a setting's sets taken by KVTBridge are kept, with the value each asked for:
  // enough to tell a set's effect from a newer one's for every set still waiting.
  static constexpr size_t kSentKept = 1024;

  const FeedOptions options_;  // constant after construction
  std::thread thread_;         // started by Start, joined by Stop (one caller at a time)

  mutable std::mutex mutex_;  // guards the members below that say "under mutex_"
  // With mutex_: the answers, stop_ or watchers_ changed, or a poll finished.
  mutable std::condition_variable changed_;
  Answers answers_;                                   // under mutex_
  uint64_t sequence_ = 1;                             // under mutex_
  std::deque<LevelSample> history_;                   // under mutex_
  bool stop_ = false;                                 // under mutex_
  int watchers_ = 0;                                  // under mutex_
  std::chrono::steady_clock::time_point lastRead_{};  // under mutex_
  // Under mutex_: the thread polls at its interval (somebody needs it), so the answers are fresh.
  bool polling_ = false;
  // Under mutex_: tickets; a read on a quiet feed waits for a poll started after it.
  uint64_t pollsStarted_ = 0;
  uint64_t pollsFinished_ = 0;  // under mutex_

  std::mutex linkMutex_;  // one exchange on the connection at a time; taken before mutex_
  KvtClient link_;        // under linkMutex_
  std::chrono::steady_clock::time_point lastFull_{};  // under linkMutex_
  bool wasConnected_ = false;                         // under linkMutex_
  std::string lastLost_;  // under linkMutex_: what onLost was last told, until a poll answers

  // Sets under way (atomic): while there are, the feed's thread polls every kSetPollMs.
  std::atomic<int> settings_{0};
  bool setWaiting_ = false;  // under mutex_: a set waits for a poll to start
  uint64_t setsSent_ = 0;    // under mutex_: SET lines KVTBridge took, numbered
  // Under mutex_: per setting, the newest kSentKept sets KVTBridge took, by number, with the value
  // each asked for.
  PerFollowed<std::deque<std::pair<uint64_t, std::string>>> sent_;
  FrequencyRange range_;  // under mutex_
};

}  // namespace kvtclient
