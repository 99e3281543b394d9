// The level history's recorder: the receiver's level, with its frequency and mode, written into the
// station log at an interval, and the receiver as the recorder and the sweep see it.
//
// Times: the interval is kept on a monotonic clock, so that a change of the system clock neither
// hurries nor holds the recording; each row's time is the system clock's (UTC) as the level is
// read, put on the interval's grid (a multiple of the interval since 1970). Two programs recording
// one receiver at one interval so give the same times, and the log keeps one row of each (its key
// is the receiver and the time). The log's rows are read in the order of their times: the clock set
// back leaves no row out of order, its rows at times already recorded are not written again (a
// step back by D loses at most D of the record, never duplicates it).
//
// Gaps: while the receiver cannot be reached (KVTBridge gone, the receiver off), nothing is
// written: a gap in the record, never the last level repeated.
//
// Loss: rows are held in memory for at most kFlushMs and then written in one transaction; a
// recorder killed loses the rows of its last kFlushMs at most (those not yet written). What was
// written is in the log's write-ahead log, which the system keeps when the process dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/station-log/station_log.h"

namespace kvthistory {

struct LevelReading {
  std::string receiver;  // model and serial number
  uint64_t frequencyHz = 0;
  std::string mode;
  int32_t dbm = 0;
  int64_t monoMs = 0;  // on the receiver's MonotonicMs clock, when it was read
};

// The receiver as the history reads and steps it; FeedLevelReceiver is the one over the receiver
// feed (history_command.h), the tests give a fake.
class LevelReceiver {
 public:
  enum class Result {
    Done,
    Refused,  // the receiver did not take the frequency (beyond its range)
    Lost,     // KVTBridge cannot be reached, the receiver is off, or the job is stopped
  };
  virtual ~LevelReceiver() = default;
  virtual int64_t MonotonicMs() = 0;
  virtual int64_t UnixMs() = 0;  // the system clock
  // The level as the receiver last reported it; Lost while it cannot be reached.
  virtual Result Latest(LevelReading* reading) = 0;
  // Sets the frequency; answered once the receiver reports it, with that moment in `reportedMs`.
  virtual Result Tune(uint64_t hz, int64_t* reportedMs) = 0;
  // A reading the feed got after `notBeforeMs` (MonotonicMs).
  virtual Result ReadAfter(int64_t notBeforeMs, LevelReading* reading) = 0;
  // Waits `ms`, or less once the job is stopped.
  virtual void Pause(uint32_t ms) = 0;
};

constexpr uint32_t kMinIntervalMs = 100;  // twice the feed's 50 ms poll: each row a fresh level
constexpr uint32_t kMaxIntervalMs = 3600000;
constexpr uint32_t kDefaultIntervalMs = 1000;
constexpr int64_t kFlushMs = 1000;
// How long one pruning may hold the recording between two rows, at most (whole batches are
// removed until this has passed or nothing is beyond the retention).
constexpr int64_t kPruneSliceMs = 100;

struct RecorderOptions {
  uint32_t intervalMs = kDefaultIntervalMs;
  stationlog::Retention retention;
};

struct RecorderCounts {
  uint64_t read = 0;     // levels read
  uint64_t written = 0;  // rows the log took (fewer when another program recorded them)
  uint64_t missed = 0;   // intervals the receiver could not be reached
  uint64_t pruned = 0;   // Prune batches run
};

// Records until `stop` is set; the rows held are written before it returns. Returns false with
// `why` when the log refuses a write (full, read-only, busy): the recording ends there.
bool Record(LevelReceiver& receiver, stationlog::StationLog& log, const RecorderOptions& options,
            const std::atomic<bool>& stop, RecorderCounts* counts, std::string* why);

// "1000" ms, or with a unit: "500ms", "2s", "1m". Bounded by kMinIntervalMs and kMaxIntervalMs.
bool ParseInterval(const std::string& text, uint32_t* ms, std::string* why);
// "7d" (days) or "500MB" (megabytes), within the log's bounds.
bool ParseRetention(const std::string& text, stationlog::Retention* retention, std::string* why);

}  // namespace kvthistory
