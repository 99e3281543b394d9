/*
 * Keeps a current picture of the receiver by polling KVTBridge from a background thread and lets
 * other threads read it, wait for it to change or ask for a setting. Run paces the polls, Poll
 * turns one batch of replies into a ReceiverState, and Publish stores it, raises the sequence
 * number and wakes the waiters when something differs. Set sends its command and then watches the
 * published state, so it needs the polling thread running. mutex_ guards the published data and
 * linkMutex_ the connection; the two are not held together, so a slow exchange does not hold up
 * readers.
 */
#include "tools/kvt-web/receiver_feed.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "xrs/mode_names.h"

namespace kvtweb {
namespace {

// The values that change at the receiver, asked for at every interval, and those that describe it,
// asked for on connecting and about once a second.
const std::vector<std::string> kChanging = {"GET FREQ", "GET MODE",  "GET BANDWIDTH", "GET VOLUME",
                                            "GET MUTE", "GET POWER", "GET SMETER"};
// Poll picks replies by position: kChanging gives 0 to 6 and these give 7 to 9. Adding or
// reordering a command in either list means renumbering there.
const std::vector<std::string> kDescribing = {"GET RECEIVER", "GET SERIAL NUMBER",
                                              "GET VOLUME MAXIMUM"};
constexpr uint32_t kFullPollEveryMs = 1000;
constexpr uint32_t kReconnectMs = 500;

// Accepts text that is a number to its last character and lies within the bounds; on failure
// *value is left alone. Twenty characters are enough for the longest 64-bit value, sign included.
bool ParseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so "12x" leaves end short of the text's
  // end and is refused; errno catches a value too large for 64 bits.
  if (errno != 0 || end != text.c_str() + text.size() || parsed < minimum || parsed > maximum)
    return false;
  *value = parsed;
  return true;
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

// Wall-clock time, because the samples are handed to pages; the waits in this code use
// steady_clock, which a clock adjustment does not move.
int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives numbers the same plain decimal form that Set uses for its target, so the two can be
// compared as text.
template <typename T>
std::optional<std::string> AsText(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// One connection attempt and each reply within the feed's time-out, and no second try: the feed
// polls again at kReconnectMs. KVTBridge's replies to what kvt-web asks are short; a longer line is
// not KVTBridge.
kvtclient::KvtClientOptions ClientOptions(uint32_t timeoutMs) {
  kvtclient::KvtClientOptions options;
  options.replyTimeoutMs = timeoutMs;
  options.connectAttemptMs = timeoutMs;
  options.connectBudgetMs = 0;
  options.retryOnNewConnection = false;
  options.maxReplyBytes = 1024;
  return options;
}

}  // namespace

// Publish relies on this to tell whether anything changed. A new field must be added here too, or
// a change in it alone would neither be stored nor wake a page.
bool ReceiverState::operator==(const ReceiverState& o) const {
  return connected == o.connected && receiver == o.receiver && serial == o.serial &&
         mode == o.mode && frequency == o.frequency && bandwidth == o.bandwidth &&
         volume == o.volume && volumeMaximum == o.volumeMaximum && mute == o.mute &&
         power == o.power && smeter == o.smeter;
}

const char* SetOutcomeName(SetOutcome outcome) {
  switch (outcome) {
    case SetOutcome::Applied: return "applied";
    case SetOutcome::Adjusted: return "adjusted";
    case SetOutcome::NotTaken: return "not-taken";
    case SetOutcome::Ignored: return "ignored";
    case SetOutcome::Disconnected: return "disconnected";
    case SetOutcome::Invalid: return "invalid";
  }
  return "invalid";
}

ReceiverFeed::ReceiverFeed(const FeedOptions& options)
    : options_(options),
      link_(options.kvtAddress, options.kvtPort, ClientOptions(options.kvtTimeoutMs)) {}

ReceiverFeed::~ReceiverFeed() { Stop(); }

// To be called once: assigning over a thread that is still joinable ends the program. stop_ is not
// reset, so a feed does not resume after Stop.
void ReceiverFeed::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ReceiverFeed::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a waiter cannot test stop_, miss the notification and then go to
    // sleep.
    stop_ = true;
  }
  changed_.notify_all();
  // The lock is released by now; Run needs it to see stop_, so joining while holding it would
  // deadlock.
  if (thread_.joinable()) thread_.join();
}

bool ReceiverFeed::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

// State and number are read under one lock, so the number belongs to exactly this state.
ReceiverState ReceiverFeed::State(uint64_t* sequence) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sequence) *sequence = sequence_;
  return state_;
}

std::deque<LevelSample> ReceiverFeed::History() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_;
}

// A return value equal to `seen` means that the time ran out or the feed stopped. As the sequence
// starts at 1, a caller passing 0 does not wait.
uint64_t ReceiverFeed::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stop_ || sequence_ != seen; });
  return sequence_;
}

void ReceiverFeed::Run() {
  auto lastFull = std::chrono::steady_clock::time_point{};
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    bool open;
    {
      // A set on a page's thread may close the connection meanwhile.
      std::lock_guard<std::mutex> lock(linkMutex_);
      open = link_.IsOpen();
    }
    // A closed connection calls for a full poll because a failed one blanked the published state,
    // and a short poll would have no name, serial number or volume maximum to carry over.
    bool full = !open || start - lastFull >= std::chrono::milliseconds(kFullPollEveryMs);
    if (full) lastFull = start;
    const bool ok = Poll(full);
    // Polls start at a fixed rate, however long KVTBridge took to answer, so that a change waits
    // at most one interval plus one exchange.
    const auto next = start + std::chrono::milliseconds(ok ? options_.intervalMs : kReconnectMs);
    std::unique_lock<std::mutex> lock(mutex_);
    // Sleeps on the change signal so that a stop ends the wait at once.
    if (changed_.wait_until(lock, next, [&] { return stop_; })) break;
  }
  std::lock_guard<std::mutex> lock(linkMutex_);
  // Taken because a Set on another thread may be in the middle of an exchange.
  link_.Close();
}

bool ReceiverFeed::Poll(bool full) {
  std::vector<std::string> commands = kChanging;
  if (full) commands.insert(commands.end(), kDescribing.begin(), kDescribing.end());
  std::vector<std::string> replies;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    ok = link_.Ask(commands, &replies);
  }
  ReceiverState next;
  if (ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A short poll starts from the published state to keep the describing values it does not ask
    // for. Only this thread publishes, so the copy cannot go stale before Publish.
    next = state_;
  }
  if (!ok) {
    // Called on a change of connection, not at each failed poll, and with no lock held, so the
    // callback may read the feed.
    if (wasConnected_ && options_.onConnection) options_.onConnection(false);
    wasConnected_ = false;
    Publish(ReceiverState{});  // nothing is known of a receiver that cannot be asked
    return false;
  }
  if (!wasConnected_ && options_.onConnection) options_.onConnection(true);
  wasConnected_ = true;
  next.connected = true;
  // The frequency travels as a signed 32-bit word: 2^31 Hz and up arrive negative.
  const std::optional<int32_t> frequency = Reported(replies[0]);
  if (frequency && *frequency != 0) {
    // For example, 3000000000 Hz arrives as -1294967296, and adding 4294967296 restores it. Zero
    // counts as no frequency.
    next.frequency = *frequency < 0 ? int64_t{*frequency} + (int64_t{1} << 32) : *frequency;
  } else {
    next.frequency.reset();
  }
  next.mode =
      xrs::ModeIndex(replies[1]) >= 0 ? std::optional<std::string>(replies[1]) : std::nullopt;
  next.bandwidth = Reported(replies[2]);
  next.volume = Reported(replies[3]);
  next.mute = Reported(replies[4]);
  next.power = Reported(replies[5]);
  next.smeter = Reported(replies[6]);
  if (full) {
    next.receiver = ReportedText(replies[7]);
    next.serial = ReportedText(replies[8]);
    next.volumeMaximum = Reported(replies[9]);
    // Set lowers a volume to this maximum, so a zero or negative one would spoil every volume
    // request.
    if (next.volumeMaximum && *next.volumeMaximum <= 0) next.volumeMaximum.reset();
  }
  // While the receiver is off it sends no level: the last one is no longer its level.
  if (!next.power || *next.power <= 0) next.smeter.reset();
  Publish(next);
  return true;
}

void ReceiverFeed::Publish(const ReceiverState& next) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Done before the comparison below, so a steady level still adds points. At the default
    // settings about one reading in ten is kept, roughly 600 points for 300 seconds. Old points
    // are dropped only when a new level arrives, so the history outlasts a receiver switched off.
    if (next.smeter) {
      const int64_t now = UnixMs();
      if (history_.empty() || now - history_.back().unixMs >= options_.historyStepMs) {
        history_.push_back({now, *next.smeter});
      }
      while (!history_.empty() &&
             now - history_.front().unixMs > int64_t{options_.historySeconds} * 1000) {
        history_.pop_front();
      }
    }
    // An unchanged state keeps its number and wakes nobody, even if the history has just grown.
    if (next == state_) return;
    state_ = next;
    ++sequence_;
  }
  changed_.notify_all();
}

// Blocks the caller for the exchange and then for up to confirmMs. `message` must not be null; it
// is left untouched when the outcome is Applied.
SetOutcome ReceiverFeed::Set(const std::string& name, const std::string& value,
                             std::string* message) {
  uint64_t sequence;
  const ReceiverState before = State(&sequence);
  std::string command;
  std::string target;
  std::function<std::optional<std::string>(const ReceiverState&)> field;
  int64_t number = 0;
  if (name == "frequency") {
    if (!ParseInteger(value, 1, 4294967295LL, &number)) {
      *message = "a frequency is a whole number of Hz from 1 to 4294967295";
      return SetOutcome::Invalid;
    }
    // Sent as KVTBridge's signed 32-bit word.
    const int64_t word = number >= (int64_t{1} << 31) ? number - (int64_t{1} << 32) : number;
    // 3000000000 is sent as -1294967296, but the target stays "3000000000" because the published
    // state holds the unsigned value.
    command = "SET FREQ " + std::to_string(word);
    target = std::to_string(number);
    field = [](const ReceiverState& s) { return AsText(s.frequency); };
  } else if (name == "mode") {
    const int32_t index = xrs::ModeIndex(value);
    if (index < 0) {
      *message = "no such mode";
      return SetOutcome::Invalid;
    }
    command = std::string("SET MODE ") + xrs::ModeName(index);
    target = xrs::ModeName(index);
    field = [](const ReceiverState& s) { return s.mode; };
  } else if (name == "bandwidth") {
    if (!ParseInteger(value, 1, INT32_MAX, &number)) {
      *message = "a bandwidth is a whole number of Hz above 0";
      return SetOutcome::Invalid;
    }
    command = "SET BANDWIDTH " + std::to_string(number);
    target = std::to_string(number);
    field = [](const ReceiverState& s) { return AsText(s.bandwidth); };
  } else if (name == "volume") {
    if (!ParseInteger(value, 0, INT32_MAX, &number)) {
      *message = "a volume is a whole number from 0 up";
      return SetOutcome::Invalid;
    }
    // KVTBridge holds a volume to the receiver's maximum; asking for that is clearer.
    if (before.volumeMaximum && number > *before.volumeMaximum) number = *before.volumeMaximum;
    // The target is the lowered number too: with a maximum of 80, asking for 100 sends 80 and ends
    // as Applied once 80 is reported.
    command = "SET VOLUME " + std::to_string(number);
    target = std::to_string(number);
    field = [](const ReceiverState& s) { return AsText(s.volume); };
  } else if (name == "mute") {
    if (value != "0" && value != "1") {
      *message = "mute is 0 or 1";
      return SetOutcome::Invalid;
    }
    command = "SET MUTE " + value;
    target = value;
    field = [](const ReceiverState& s) { return AsText(s.mute); };
  } else {
    *message = "no such setting";
    return SetOutcome::Invalid;
  }

  kvtclient::SetReply reply;
  {
    // Held for the exchange alone. The wait below depends on the feed's polls, and they need this
    // lock.
    std::lock_guard<std::mutex> lock(linkMutex_);
    reply = link_.Set(command);
  }
  if (reply == kvtclient::SetReply::Failed) {
    *message = "KVTBridge is not reachable";
    return SetOutcome::Disconnected;
  }
  if (reply == kvtclient::SetReply::NotTaken) {
    *message = before.power && *before.power > 0 ? "KVTBridge did not take it"
                                                 : "not taken: the receiver is off";
    return SetOutcome::NotTaken;
  }
  // Taken: KVTBridge hands it to the receiver at its next notification, and the receiver reports
  // the result. Until then the page goes on showing what the receiver reports.
  const std::optional<std::string> old = field(before);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.confirmMs);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const std::optional<std::string> now = field(state_);
    // Tested before the difference from the old value, so asking for what is already set succeeds
    // without waiting.
    if (now && *now == target) return SetOutcome::Applied;
    // With 50 before and 100 asked for, a report of 80 ends here. While the old value is still
    // reported, the loop goes on waiting.
    if (now && now != old) {
      *message = "the receiver set " + *now + " instead";
      return SetOutcome::Adjusted;
    }
    // The changed number matters: the command may have got through before the feed's own next
    // poll, while the state still says disconnected from earlier.
    if (!state_.connected && sequence_ != sequence) {
      *message = "KVTBridge went away";
      return SetOutcome::Disconnected;
    }
    // Waiting releases the mutex so that Publish can get in. Any other wake-up goes round and
    // tests the state again.
    if (stop_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  // A last look, since the value may have been published just as the time ran out.
  const std::optional<std::string> now = field(state_);
  if (now && *now == target) return SetOutcome::Applied;
  *message = "the receiver did not take it (outside its range?)";
  return SetOutcome::Ignored;
}

}  // namespace kvtweb
