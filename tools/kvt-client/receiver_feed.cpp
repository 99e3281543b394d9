#include "tools/kvt-client/receiver_feed.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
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

int ReceiverFeed::IndexOf(const std::string& get) {
  for (size_t i = 0; i < kFollowedGets.size(); ++i) {
    if (get == kFollowedGets[i]) return static_cast<int>(i);
  }
  return -1;
}

bool ReceiverFeed::Wanted(Clock::time_point now) const {
  return watchers_ > 0 || now - lastRead_ < std::chrono::milliseconds(options_.lingerMs);
}

bool ReceiverFeed::Get(const std::string& get, std::string* reply) {
  const int index = IndexOf(get);
  if (index < 0) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_) return false;
  lastRead_ = Clock::now();
  if (!polling_) {
    // A quiet feed: the answers may be old. Wake the feed's thread and wait for a poll that
    // started after this read, for at most as long as the poll may take.
    const uint64_t ticket = pollsStarted_ + 1;
    changed_.notify_all();
    const KvtClientOptions& c = options_.client;
    const auto bound = std::chrono::milliseconds(std::max(c.connectAttemptMs, c.connectBudgetMs) +
                                                 2 * c.replyTimeoutMs + 1000);
    changed_.wait_for(lock, bound, [&] { return stop_ || pollsFinished_ >= ticket; });
    if (pollsFinished_ < ticket) return false;
  }
  if (!answers_.connected) return false;
  *reply = answers_.replies[static_cast<size_t>(index)];
  return true;
}

SetOutcome ReceiverFeed::Set(const std::string& set, const std::string& get,
                             const std::string& wanted, std::string* now) {
  const int index = IndexOf(get);
  if (index < 0 || static_cast<size_t>(index) >= kChangingGets) return SetOutcome::Failed;
  const size_t at = static_cast<size_t>(index);
  std::lock_guard<std::mutex> oneSetAtATime(setMutexes_[at]);
  const Setting setting(settings_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return SetOutcome::Failed;
    lastRead_ = Clock::now();  // whoever sets reads soon after
  }
  auto current = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.replies[at];
  };
  // What the receiver reports now, not what it reported at the last poll: a change made at the
  // receiver meanwhile must not pass for this set's effect.
  if (!Poll()) return SetOutcome::Failed;
  const std::string before = current();
  if (now) *now = before;
  SetReply reply;
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    reply = Stopping() ? SetReply::Failed : link_.Set(set);
  }
  if (reply == SetReply::NotTaken) return SetOutcome::NotTaken;
  if (reply == SetReply::Failed) return SetOutcome::Failed;
  if (before == wanted) return SetOutcome::Done;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSetWaitMs);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(kSetPollMs), [&] { return stop_; }))
        return SetOutcome::Failed;
    }
    if (!Poll()) return SetOutcome::Failed;
    const std::string value = current();
    if (now) *now = value;
    if (value != before) return SetOutcome::Done;
    if (Clock::now() >= deadline) return SetOutcome::Ignored;
  }
}

void ReceiverFeed::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || Wanted(Clock::now()); });
    if (stop_) break;
    if (settings_.load() > 0) {
      // A set is under way, and its own polls keep the answers fresh: polling as well would only
      // keep it waiting for the connection. A mutex is not fair: when an exchange takes longer
      // than the interval, this thread would take the connection again at once, each time, and
      // a set could wait for it for minutes.
      if (changed_.wait_for(lock, std::chrono::milliseconds(kSetPollMs), [&] { return stop_; }))
        break;
      continue;
    }
    const auto start = Clock::now();
    lock.unlock();
    const bool ok = Poll();
    lock.lock();
    polling_ = true;
    // Polls start at a fixed rate, however long KVTBridge took to answer, so that a change waits
    // at most one interval plus one exchange.
    const auto next = start + (ok ? std::chrono::milliseconds(options_.intervalMs) : kReconnect);
    if (changed_.wait_until(lock, next, [&] { return stop_; })) break;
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
  const size_t count = full ? kFollowedGets.size() : kChangingGets;
  const std::vector<std::string> commands(kFollowedGets.begin(), kFollowedGets.begin() + count);
  std::vector<std::string> replies;
  const bool ok = link_.Ask(commands, &replies);
  if (ok) {
    next.connected = true;
    std::copy(replies.begin(), replies.end(), next.replies.begin());
    if (full) lastFull_ = start;
  } else {
    next = Answers{};  // nothing is known of a receiver that cannot be asked
  }
  if (ok != wasConnected_ && options_.onConnection) options_.onConnection(ok);
  wasConnected_ = ok;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.historySeconds > 0) {
      const std::optional<int32_t> power = Reported(next.replies[5]);
      const std::optional<int32_t> level = Reported(next.replies[6]);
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
    if (!(next == answers_)) {
      answers_ = next;
      ++sequence_;
    }
    pollsFinished_ = std::max(pollsFinished_, ticket);
  }
  changed_.notify_all();
  return ok;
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
  const auto& r = answers.replies;
  state.connected = true;
  // The frequency travels as a signed 32-bit word: 2^31 Hz and up arrive negative.
  const std::optional<int32_t> frequency = Reported(r[0]);
  if (frequency && *frequency != 0) {
    state.frequency = *frequency < 0 ? int64_t{*frequency} + (int64_t{1} << 32) : *frequency;
  }
  if (xrs::ModeIndex(r[1]) >= 0) state.mode = r[1];
  state.bandwidth = Reported(r[2]);
  state.volume = Reported(r[3]);
  state.mute = Reported(r[4]);
  state.power = Reported(r[5]);
  state.smeter = Reported(r[6]);
  state.receiver = ReportedText(r[7]);
  state.serial = ReportedText(r[8]);
  state.volumeMaximum = Reported(r[9]);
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
