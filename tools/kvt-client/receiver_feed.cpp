#include "tools/kvt-client/receiver_feed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/kvt-common/parse.h"
#include "xrs/mode_names.h"

namespace kvtclient {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFullPollEvery = std::chrono::milliseconds(1000);
// While KVTBridge cannot be reached, a new connection is tried this often (while it is needed).
constexpr auto kReconnect = std::chrono::milliseconds(500);

bool ParseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value) {
  return kvtcommon::ParseDecimal(text, minimum, maximum, kvtcommon::kWhole, value);
}

// KVTBridge's "-1" means "not reported yet".
std::optional<int32_t> Reported(const std::string& reply) {
  int64_t value;
  if (!ParseInteger(reply, INT32_MIN, INT32_MAX, &value) || value == -1) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<std::string> ReportedText(const std::string& reply) {
  if (reply.empty()) return std::nullopt;
  return reply;
}

// A frequency as KVTBridge words it: a signed 32-bit word, 2^31 Hz and up negative.
std::optional<int64_t> Hertz(const std::string& word) {
  int64_t value;
  if (!ParseInteger(word, INT32_MIN, UINT32_MAX, &value) || value == 0 || value == -1)
    return std::nullopt;
  return value < 0 ? value + (int64_t{1} << 32) : value;
}

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts a set under way for as long as it lives.
class Setting {
 public:
  explicit Setting(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Setting() { --count_; }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

bool FrequencyRange::Beyond(int64_t hz) const {
  return (above && hz >= *above) || (below && hz <= *below);
}

void FrequencyRange::NotTaken(int64_t hz) {
  if (!lowestTaken || !highestTaken) return;
  if (hz > *highestTaken) above = above ? std::min(*above, hz) : hz;
  if (hz < *lowestTaken) below = below ? std::max(*below, hz) : hz;
}

void FrequencyRange::Follow(bool connected, const std::string& model, const std::string& serial,
                            std::optional<int64_t> hz) {
  // Another receiver, or one that may have changed meanwhile: nothing learned holds.
  if (!connected || model != receiver || serial != serialNumber) {
    *this = FrequencyRange{};
    receiver = model;
    serialNumber = serial;
  }
  if (!connected || !hz) return;
  // The receiver is on a frequency beyond an edge: that edge was wrong (a set carried out late).
  if (Beyond(*hz)) {
    above.reset();
    below.reset();
  }
  lowestTaken = lowestTaken ? std::min(*lowestTaken, *hz) : *hz;
  highestTaken = highestTaken ? std::max(*highestTaken, *hz) : *hz;
}

void ReportLost(const std::string& why) {
  std::fprintf(stderr, "receiver feed: %s\n", why.c_str());
  std::fflush(stderr);
}

bool ReceiverState::operator==(const ReceiverState& o) const {
  return connected == o.connected && receiver == o.receiver && serial == o.serial &&
         mode == o.mode && frequency == o.frequency && bandwidth == o.bandwidth &&
         volume == o.volume && volumeMaximum == o.volumeMaximum && mute == o.mute &&
         power == o.power && smeter == o.smeter;
}

FeedOptions BridgeFeedOptions(uint32_t kvtAddress, uint16_t kvtPort, uint32_t replyTimeoutMs,
                              uint32_t connectBudgetMs) {
  FeedOptions options;
  options.kvtAddress = kvtAddress;
  options.kvtPort = kvtPort;
  KvtClientOptions& client = options.client;
  client.replyTimeoutMs = replyTimeoutMs;
  // KVTBridge's listen backlog is small: when more clients connect at once the system drops the
  // SYN of the rest and sends it again after a second (three on Windows). An attempt waits out the
  // first resend, and a new attempt (a new SYN at once) follows while the budget lasts. A refused
  // connection (nothing listening) is final.
  client.connectAttemptMs = 1200;
  client.connectBudgetMs = connectBudgetMs;
  // A connection kept open between polls may have been dropped by a KVTBridge that has since
  // restarted.
  client.retryOnNewConnection = true;
  // KVTBridge's replies to what the feed asks are short; anything longer is not KVTBridge.
  client.maxReplyBytes = 4096;
  return options;
}

ReceiverFeed::ReceiverFeed(const FeedOptions& options)
    : options_(options), link_(options.kvtAddress, options.kvtPort, options.client) {}

ReceiverFeed::~ReceiverFeed() { Stop(); }

void ReceiverFeed::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ReceiverFeed::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ReceiverFeed::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

ReceiverFeed::Watch::Watch(ReceiverFeed& feed) : feed_(feed) {
  {
    std::lock_guard<std::mutex> lock(feed_.mutex_);
    ++feed_.watchers_;
  }
  feed_.changed_.notify_all();
}

ReceiverFeed::Watch::~Watch() {
  std::lock_guard<std::mutex> lock(feed_.mutex_);
  --feed_.watchers_;
}

const FollowedGet* FindFollowed(const std::string& get) {
  for (const FollowedGet& followed : kFollowedGets) {
    if (get == followed.get) return &followed;
  }
  return nullptr;
}

bool ReceiverFeed::Wanted(Clock::time_point now) const {
  return watchers_ > 0 || now - lastRead_ < std::chrono::milliseconds(options_.lingerMs);
}

bool ReceiverFeed::Get(const std::string& get, std::string* reply) {
  const FollowedGet* followed = FindFollowed(get);
  if (!followed) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_) return false;
  lastRead_ = Clock::now();
  if (!polling_) {
    // A quiet feed: the answers may be old. Wake the feed's thread and wait for a poll that
    // started after this read, for at most as long as the poll may take.
    const uint64_t ticket = pollsStarted_ + 1;
    changed_.notify_all();
    changed_.wait_for(lock, PollBound(), [&] { return stop_ || pollsFinished_ >= ticket; });
    if (pollsFinished_ < ticket) return false;
  }
  if (!answers_.connected) return false;
  *reply = answers_.replies[followed->value];
  return true;
}

SetOutcome ReceiverFeed::Set(const std::string& set, const std::string& get,
                             const std::string& wanted, std::string* now) {
  const FollowedGet* followed = FindFollowed(get);
  if (!followed || !followed->changing) return SetOutcome::Failed;
  const Followed at = followed->value;
  const std::optional<int64_t> hz =
      at == Followed::Frequency ? Hertz(wanted) : std::optional<int64_t>();
  const Setting setting(settings_);  // the feed's thread polls for it
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return SetOutcome::Failed;
    lastRead_ = Clock::now();  // whoever sets reads soon after
    if (hz && range_.Beyond(*hz)) {
      // The receiver did not take a frequency at least this far out: it will not take this one,
      // and asking would only keep the client waiting.
      if (now) *now = answers_.replies[at];
      return SetOutcome::Ignored;
    }
    ticket = pollsStarted_ + 1;
    setWaiting_ = true;
  }
  changed_.notify_all();
  // What the receiver reports now, not what it reported at the last poll: a change made at the
  // receiver meanwhile must not pass for this set's effect. One poll serves every set waiting.
  std::string before;
  if (!AwaitPoll(ticket, at, &before)) return SetOutcome::Failed;
  if (now) *now = before;
  uint64_t id = 0;
  SetReply reply;
  {
    std::lock_guard<std::mutex> link(linkMutex_);
    reply = Stopping() ? SetReply::Failed : link_.Set(set);
    if (reply == SetReply::Failed) Publish(false, Answers{}, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (reply == SetReply::Taken) {
      // Numbered in the order KVTBridge took them: a later one replaces an earlier one of its
      // setting still waiting there.
      id = ++setsSent_;
      std::deque<std::pair<uint64_t, std::string>>& sent = sent_[at];
      sent.emplace_back(id, wanted);
      if (sent.size() > kSentKept) sent.pop_front();
    }
    ticket = pollsStarted_ + 1;
  }
  if (reply == SetReply::NotTaken) return SetOutcome::NotTaken;
  if (reply == SetReply::Failed) return SetOutcome::Failed;
  if (before == wanted) return SetOutcome::Done;
  return Follow(at, id, ticket, before, wanted, hz, now);
}

bool ReceiverFeed::AwaitPoll(uint64_t ticket, Followed at, std::string* value) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, PollBound(), [&] { return stop_ || pollsFinished_ >= ticket; });
  if (stop_ || pollsFinished_ < ticket || !answers_.connected) return false;
  *value = answers_.replies[at];
  return true;
}

std::chrono::milliseconds ReceiverFeed::PollBound() const {
  const KvtClientOptions& c = options_.client;
  return std::chrono::milliseconds(std::max(c.connectAttemptMs, c.connectBudgetMs) +
                                   2 * c.replyTimeoutMs + 1000);
}

SetOutcome ReceiverFeed::Follow(Followed at, uint64_t id, uint64_t ticket,
                                const std::string& before, const std::string& wanted,
                                std::optional<int64_t> hz, std::string* now) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSetWaitMs);
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t seen = 0;
  for (;;) {
    // Each poll after the SET, until the time is up.
    const auto fresh = [&] { return pollsFinished_ >= ticket && pollsFinished_ != seen; };
    changed_.wait_until(lock, deadline, [&] { return stop_ || fresh(); });
    if (stop_) return SetOutcome::Failed;
    const std::deque<std::pair<uint64_t, std::string>>& sent = sent_[at];
    if (fresh()) {
      seen = pollsFinished_;
      if (!answers_.connected) return SetOutcome::Failed;
      const std::string& value = answers_.replies[at];
      if (now) *now = value;
      if (value == wanted) return SetOutcome::Done;
      // The receiver did what another client's set of this setting asked for. One that KVTBridge
      // took after this one replaced it there.
      bool newerDone = false, anothersValue = false;
      for (const auto& other : sent) {
        if (other.first == id || other.second != value) continue;
        anothersValue = true;
        newerDone = newerDone || other.first > id;
      }
      if (newerDone) return SetOutcome::Superseded;
      // What the receiver made of this request (a volume held at its maximum).
      if (value != before && !anothersValue) return SetOutcome::Done;
    }
    if (Clock::now() >= deadline) {
      // A newer set of another value (still waiting, or not taken either) replaced this one
      // before the receiver saw it. Newer ones of the same value share this one's fate.
      for (const auto& other : sent) {
        if (other.first > id && other.second != wanted) return SetOutcome::Superseded;
      }
      if (hz) range_.NotTaken(*hz);
      return SetOutcome::Ignored;
    }
  }
}

void ReceiverFeed::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || Wanted(Clock::now()); });
    if (stop_) break;
    const auto start = Clock::now();
    setWaiting_ = false;
    lock.unlock();
    const bool ok = Poll();
    lock.lock();
    polling_ = true;
    // Polls start at a fixed rate, however long KVTBridge took to answer, so that a change waits
    // at most one interval plus one exchange. While sets wait for the receiver, one poll every
    // kSetPollMs serves them all; it waits that long after the last one ended, so that the sets'
    // own lines get the connection between polls (a mutex is not fair: taken again at once, each
    // time, it could keep a set waiting for minutes).
    Clock::time_point next = start + std::chrono::milliseconds(options_.intervalMs);
    if (!ok) {
      next = start + kReconnect;
    } else if (settings_.load() > 0) {
      next = Clock::now() + std::chrono::milliseconds(kSetPollMs);
    }
    if (changed_.wait_until(lock, next, [&] { return stop_ || setWaiting_; }) && stop_) break;
    if (!Wanted(Clock::now())) polling_ = false;
  }
  polling_ = false;
  lock.unlock();
  std::lock_guard<std::mutex> linkLock(linkMutex_);
  link_.Close();
}

bool ReceiverFeed::Poll() {
  std::lock_guard<std::mutex> linkLock(linkMutex_);
  // A stopped feed's connection is closed for good (the thread closes it under linkMutex_).
  if (Stopping()) return false;
  const auto start = Clock::now();
  const bool full = !link_.IsOpen() || start - lastFull_ >= kFullPollEvery;
  uint64_t ticket;
  Answers next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket = ++pollsStarted_;
    next = answers_;  // the describing values stay between full polls
  }
  std::vector<Followed> asked;
  std::vector<std::string> commands;
  for (const FollowedGet& followed : kFollowedGets) {
    if (!full && !followed.changing) continue;
    asked.push_back(followed.value);
    commands.push_back(followed.get);
  }
  std::vector<std::string> replies;
  const bool ok = link_.Ask(commands, &replies);
  if (ok) {
    next.connected = true;
    for (size_t i = 0; i < asked.size(); ++i) next.replies[asked[i]] = replies[i];
    if (full) lastFull_ = start;
  }
  Publish(ok, next, ticket);
  return ok;
}

void ReceiverFeed::Publish(bool ok, const Answers& learned, uint64_t ticket) {
  // Nothing is known of a receiver that cannot be asked, or whose answers were out of step.
  const Answers next = ok ? learned : Answers{};
  if (!ok && (wasConnected_ || link_.OutOfStep())) {
    // Said once for as long as the same fault goes on: a KVTBridge out of step at every new
    // connection would otherwise fill the log.
    const std::string why = link_.Problem() + (link_.OutOfStep() ? "; connecting afresh" : "");
    if (why != lastLost_ && options_.onLost) options_.onLost(why);
    lastLost_ = why;
  } else if (ok) {
    // The connection found open had failed (KVTBridge restarted, or a reply came too late) and a
    // new one answered at once.
    if (!link_.GivenUp().empty() && options_.onLost)
      options_.onLost(link_.GivenUp() + "; asked again on a new connection");
    lastLost_.clear();
  }
  if (ok != wasConnected_ && options_.onConnection) options_.onConnection(ok);
  wasConnected_ = ok;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.historySeconds > 0) {
      const std::optional<int32_t> power = Reported(next.replies[Followed::Power]);
      const std::optional<int32_t> level = Reported(next.replies[Followed::Smeter]);
      const int64_t unixMs = UnixMs();
      if (power && *power > 0 && level &&
          (history_.empty() || unixMs - history_.back().unixMs >= options_.historyStepMs)) {
        history_.push_back({unixMs, *level});
      }
      while (!history_.empty() &&
             unixMs - history_.front().unixMs > int64_t{options_.historySeconds} * 1000) {
        history_.pop_front();
      }
    }
    range_.Follow(next.connected, next.replies[Followed::Receiver], next.replies[Followed::Serial],
                  Hertz(next.replies[Followed::Frequency]));
    if (!(next == answers_)) {
      answers_ = next;
      ++sequence_;
    }
    pollsFinished_ = std::max(pollsFinished_, ticket);
  }
  changed_.notify_all();
}

ReceiverState ReceiverFeed::State(uint64_t* sequence) const {
  Answers answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequence) *sequence = sequence_;
    answers = answers_;
  }
  ReceiverState state;
  if (!answers.connected) return state;
  const PerFollowed<std::string>& r = answers.replies;
  state.connected = true;
  // The frequency travels as a signed 32-bit word: 2^31 Hz and up arrive negative.
  const std::optional<int32_t> frequency = Reported(r[Followed::Frequency]);
  if (frequency && *frequency != 0) {
    state.frequency = *frequency < 0 ? int64_t{*frequency} + (int64_t{1} << 32) : *frequency;
  }
  if (xrs::ModeIndex(r[Followed::Mode]) >= 0) state.mode = r[Followed::Mode];
  state.bandwidth = Reported(r[Followed::Bandwidth]);
  state.volume = Reported(r[Followed::Volume]);
  state.mute = Reported(r[Followed::Mute]);
  state.power = Reported(r[Followed::Power]);
  state.smeter = Reported(r[Followed::Smeter]);
  state.receiver = ReportedText(r[Followed::Receiver]);
  state.serial = ReportedText(r[Followed::Serial]);
  state.volumeMaximum = Reported(r[Followed::VolumeMaximum]);
  if (state.volumeMaximum && *state.volumeMaximum <= 0) state.volumeMaximum.reset();
  // While the receiver is off it sends no level: the last one is no longer its level.
  if (!state.power || *state.power <= 0) state.smeter.reset();
  return state;
}

std::deque<LevelSample> ReceiverFeed::History() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_;
}

uint64_t ReceiverFeed::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stop_ || sequence_ != seen; });
  return sequence_;
}

}  // namespace kvtclient
