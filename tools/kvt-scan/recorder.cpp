/*
 * Parses the interval and retention settings, then runs the loop that samples a receiver's level
 * into a station log. Record polls once per tick, rounds the wall-clock time down to the interval
 * grid and holds rows in memory until they are old enough to write as one batch. Pruning shares
 * the same thread in bounded slices, so a large backlog doesn't stall sampling. Monotonic time
 * drives pacing and ages, while wall-clock time only stamps rows and goes to Prune.
 */
#include "tools/kvt-scan/recorder.h"

#include <cctype>
#include <vector>

namespace kvthistory {

namespace {

// Whatever aged out is pruned once a minute, and at once again while a backlog is left.
constexpr int64_t kPruneEveryMs = 60000;

// Digits only, below 2^32; false on anything else.
bool ParseCount(const std::string& digits, uint64_t limit, uint64_t* value) {
  // Ten digits reach at most 9999999999, so the uint64_t sum below cannot wrap before the limit is
  // checked. Leading zeros count towards the ten.
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

// Splits "123abc" into its digits and its unit.
void SplitUnit(const std::string& text, std::string* digits, std::string* unit) {
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  *digits = text.substr(0, i);
  *unit = text.substr(i);
}

}  // namespace

bool ParseInterval(const std::string& text, uint32_t* ms, std::string* why) {
  std::string digits, unit;
  SplitUnit(text, &digits, &unit);
  // Zero marks an unknown unit and is refused below.
  uint64_t scale = 0;
  if (unit.empty() || unit == "ms")
    scale = 1;
  else if (unit == "s")
    scale = 1000;
  else if (unit == "m")
    scale = 60000;
  uint64_t value = 0;
  const std::string bounds = "an interval is " + std::to_string(kMinIntervalMs) + " ms to " +
                             std::to_string(kMaxIntervalMs / 1000) +
                             " s (\"500ms\", \"2s\", \"1m\")";
  // ParseCount caps the bare number before it is scaled, and the product is then checked again:
  // "2s" gives 2 * 1000 = 2000 ms.
  if (scale == 0 || !ParseCount(digits, kMaxIntervalMs, &value) || value * scale < kMinIntervalMs ||
      value * scale > kMaxIntervalMs) {
    *why = "\"" + text + "\": " + bounds;
    return false;
  }
  *ms = static_cast<uint32_t>(value * scale);
  return true;
}

bool ParseRetention(const std::string& text, stationlog::Retention* retention, std::string* why) {
  std::string digits, unit;
  SplitUnit(text, &digits, &unit);
  uint64_t value = 0;
  // Zero is refused because Record takes zero days with zero megabytes to mean no pruning. One
  // limit is set and the other left at zero.
  if (unit == "d" && ParseCount(digits, stationlog::kMaxRetentionDays, &value) && value > 0) {
    *retention = stationlog::Retention{static_cast<uint32_t>(value), 0};
    return true;
  }
  if (unit == "MB" && ParseCount(digits, stationlog::kMaxRetentionMegabytes, &value) && value > 0) {
    *retention = stationlog::Retention{0, static_cast<uint32_t>(value)};
    return true;
  }
  *why = "\"" + text + "\": the retention is 1 to " +
         std::to_string(stationlog::kMaxRetentionDays) + " days (\"7d\") or 1 to " +
         std::to_string(stationlog::kMaxRetentionMegabytes) + " megabytes (\"500MB\")";
  return false;
}

bool Record(LevelReceiver& receiver, stationlog::StationLog& log, const RecorderOptions& options,
            const std::atomic<bool>& stop, RecorderCounts* counts, std::string* why) {
  const int64_t interval = options.intervalMs;
  const bool prunes = options.retention.days != 0 || options.retention.megabytes != 0;
  std::vector<stationlog::LevelRow> held;
  int64_t heldSinceMs = 0;
  // No grid time equals this, so the first reading is kept.
  int64_t lastTimeMs = INT64_MIN;
  bool pruneMore = prunes;  // at the start, whatever is beyond the retention already
  int64_t lastPrune = 0;
  // Writes the held rows as one batch; they are cleared only after the log accepts them.
  auto flush = [&]() {
    if (held.empty()) return true;
    size_t written = 0;
    const stationlog::Status status = log.AddLevels(held, &written);
    if (!status.ok()) {
      *why = status.message;
      return false;
    }
    counts->written += written;
    held.clear();
    return true;
  };
  int64_t next = receiver.MonotonicMs();
  while (!stop) {
    LevelReading reading;
    if (receiver.Latest(&reading) == LevelReceiver::Result::Done) {
      ++counts->read;
      const int64_t unixMs = receiver.UnixMs();
      // Rounds down to the grid, also before 1970, where % is negative: with an interval of 500,
      // 1250 becomes 1000 and -100 becomes -500.
      const int64_t timeMs = unixMs - ((unixMs % interval) + interval) % interval;
      // Once per grid time: a slow tick and the next may fall on one.
      if (timeMs != lastTimeMs) {
        lastTimeMs = timeMs;
        // The batch's age runs from its first row.
        if (held.empty()) heldSinceMs = receiver.MonotonicMs();
        stationlog::LevelRow row;
        row.receiver = reading.receiver;
        row.timeMs = timeMs;
        row.frequencyHz = reading.frequencyHz;
        row.mode = reading.mode;
        row.levelDbm = reading.dbm;
        held.push_back(std::move(row));
      }
    } else {
      ++counts->missed;
    }
    // Counts one interval ahead, so the batch goes out now if waiting for the next tick would make
    // it older than kFlushMs.
    if (!held.empty() && receiver.MonotonicMs() - heldSinceMs + interval > kFlushMs) {
      if (!flush()) return false;
    }
    if (prunes) {
      const int64_t pruneStart = receiver.MonotonicMs();
      if (pruneMore || pruneStart - lastPrune >= kPruneEveryMs) {
        lastPrune = pruneStart;
        // Runs at least once when due, then until the backlog, the time slice or the run ends. A
        // leftover pruneMore resumes it on the next tick.
        do {
          const stationlog::Status status =
              log.Prune(options.retention, receiver.UnixMs(), &pruneMore);
          if (!status.ok()) {
            *why = status.message;
            return false;
          }
          ++counts->pruned;
        } while (pruneMore && receiver.MonotonicMs() - pruneStart < kPruneSliceMs && !stop);
      }
    }
    next += interval;
    const int64_t now = receiver.MonotonicMs();
    // With an interval of 1000, next at 5000 and now at 8200, the loop polls at once and then aims
    // for 9200.
    if (next < now) next = now;  // behind (a long pause): the next tick is now, not a burst
    if (next > now) receiver.Pause(static_cast<uint32_t>(next - now));
  }
  // Rows still held when stop is set are written here, so a failure can still make the run return
  // false.
  return flush();
}

}  // namespace kvthistory
