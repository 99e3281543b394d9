/*
 * Reads a sweep's range from text, runs the sweep and formats its levels as rtl_power rows.
 * ParseSweepRange accepts only ranges whose step count can be computed and is within the log's
 * limit, and RunSweep relies on that. For each step RunSweep tunes, waits out the settling time
 * and takes one level whose reading carries the step's frequency. A sweep is delivered whole or
 * not at all: the caller's object is written only after the last step. RtlPowerRows needs just the
 * finished sweep, no receiver.
 */
#include "tools/kvt-scan/sweep.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform/files.h"

namespace kvthistory {
namespace {

constexpr uint64_t kHighestHz = 0xFFFFFFFFu;
// Readings that come with another frequency than the step's, after the settling, before the sweep
// gives up: the poll under way at the report may still carry the one before.
constexpr int kStaleReadings = 3;

// "7050000", "7.05M", "125k", "1G": Hz, an integer once scaled.
bool ParseHz(const std::string& text, uint64_t* hz) {
  if (text.empty()) return false;
  uint64_t scale = 1;
  std::string number = text;
  switch (text.back()) {
    case 'k':
    case 'K': scale = 1000; break;
    case 'M': scale = 1000000; break;
    case 'G': scale = 1000000000; break;
    default: break;
  }
  if (scale != 1) number.pop_back();
  const size_t point = number.find('.');
  std::string whole = number.substr(0, point);
  std::string fraction = point == std::string::npos ? std::string() : number.substr(point + 1);
  // Ten digits keep std::stoull and the scaling within 64 bits: 9999999999 with G is just under
  // 10^19, and the limit is about 1.8 * 10^19. "7." and ".5M" are refused, as a point needs digits
  // on both sides.
  if (whole.empty() || whole.size() > 10 || fraction.size() > 9 ||
      (point != std::string::npos && fraction.empty()))
    return false;
  // Also turns away signs, spaces and a second point, which ends up in the fraction.
  for (char c : whole + fraction) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  uint64_t value = std::stoull(whole) * scale;
  // Each fraction digit is worth a tenth of the one before, in whole Hz. "7.05M" starts at
  // 7000000, adds 0 * 100000 and 5 * 10000, and gives 7050000. Without a suffix the unit is
  // already 1, so even "5.0" is refused.
  uint64_t unit = scale;
  for (char c : fraction) {
    if (unit % 10 != 0) return false;  // finer than 1 Hz
    unit /= 10;
    value += static_cast<uint64_t>(c - '0') * unit;
  }
  if (value > kHighestHz) return false;
  *hz = value;
  return true;
}

}  // namespace

bool ParseSweepRange(const std::string& text, SweepRange* range, std::string* why) {
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  SweepRange parsed;
  // The order matters: the pieces are cut only once exactly two colons are known to be there.
  const bool read = second != std::string::npos &&
                    text.find(':', second + 1) == std::string::npos &&
                    ParseHz(text.substr(0, first), &parsed.startHz) &&
                    ParseHz(text.substr(first + 1, second - first - 1), &parsed.stopHz) &&
                    ParseHz(text.substr(second + 1), &parsed.stepHz);
  if (!read) {
    *why = "\"" + text +
           "\": a sweep is START:STOP:STEP in Hz, each with an optional k, M or G "
           "(\"7M:7.3M:5k\"), up to 4294967295 Hz";
    return false;
  }
  // Must come before Steps(), which divides by the step and would wrap around on a stop below the
  // start.
  if (parsed.startHz == 0 || parsed.stopHz < parsed.startHz || parsed.stepHz == 0) {
    *why = "\"" + text +
           "\": a sweep starts above 0 Hz, stops at or above its start and steps by "
           "more than 0 Hz";
    return false;
  }
  // "7M:7.3M:5k" takes 300000 / 5000 + 1 = 61 steps, both ends included.
  if (parsed.Steps() > stationlog::kMaxSweepSteps) {
    *why = "\"" + text + "\": a sweep takes at most " + std::to_string(stationlog::kMaxSweepSteps) +
           " steps; this one takes " + std::to_string(parsed.Steps());
    return false;
  }
  *range = parsed;
  return true;
}

bool RunSweep(LevelReceiver& receiver, const SweepOptions& options, const std::atomic<bool>& stop,
              stationlog::Sweep* sweep, std::string* why) {
  LevelReading before;
  if (receiver.Latest(&before) != LevelReceiver::Result::Done) {
    *why = "the receiver cannot be reached";
    return false;
  }
  stationlog::Sweep result;
  result.receiver = before.receiver;
  result.startMs = receiver.UnixMs();
  result.lowHz = options.range.startHz;
  result.stepHz = options.range.stepHz;
  const size_t steps = options.range.Steps();
  // The last frequency measured, which can lie below the stop asked for: 100 to 125 by 10 takes 3
  // steps and ends at 120.
  result.highHz = result.lowHz + result.stepHz * (steps - 1);
  result.levels.reserve(steps);
  bool ok = true;
  for (size_t i = 0; i < steps && ok; ++i) {
    const uint64_t hz = result.lowHz + result.stepHz * i;
    if (stop) {
      *why = "stopped";
      ok = false;
      break;
    }
    int64_t reportedMs = 0;
    const LevelReceiver::Result tuned = receiver.Tune(hz, &reportedMs);
    if (tuned != LevelReceiver::Result::Done) {
      *why = tuned == LevelReceiver::Result::Refused
                 ? "the receiver does not take " + std::to_string(hz) + " Hz"
                 : "the receiver was lost at " + std::to_string(hz) + " Hz";
      ok = false;
      break;
    }
    LevelReading reading;
    // A report at 10000 ms with 350 ms of settling admits only readings after 10350.
    int64_t notBefore = reportedMs + options.settleMs;
    int stale = 0;
    for (;;) {
      if (receiver.ReadAfter(notBefore, &reading) != LevelReceiver::Result::Done) {
        *why = "the receiver was lost at " + std::to_string(hz) + " Hz";
        ok = false;
        break;
      }
      if (reading.frequencyHz == hz) break;
      // Three readings on another frequency are let pass; the fourth fails the sweep.
      if (++stale > kStaleReadings) {
        *why = "the receiver was moved to " + std::to_string(reading.frequencyHz) +
               " Hz during the sweep's step on " + std::to_string(hz) + " Hz";
        ok = false;
        break;
      }
      // Moves the bound to the stale reading's own time, so that the next one has to be newer.
      notBefore = reading.monoMs;
    }
    if (ok) result.levels.push_back(static_cast<float>(reading.dbm));
  }
  // Back where it was, whatever came of the sweep.
  int64_t ignored = 0;
  // A frequency of 0 means none was known to go back to. A failure here does not change the
  // sweep's outcome.
  if (before.frequencyHz != 0) receiver.Tune(before.frequencyHz, &ignored);
  if (!ok) return false;
  *sweep = std::move(result);
  return true;
}

std::string RtlPowerRows(const stationlog::Sweep& sweep) {
  std::tm local{};
  char stamp[32] = "1970-01-01, 00:00:00";
  int64_t seconds = sweep.startMs / 1000;
  // Division truncates toward zero, so times before 1970 need rounding down: -1500 ms gives -1,
  // then -2 seconds.
  if (sweep.startMs < 0 && sweep.startMs % 1000 != 0) --seconds;
  if (platform::LocalCalendarTime(seconds, &local)) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d, %H:%M:%S", &local);
  }
  std::string rows;
  char field[64];
  // 2500 levels make rows of 1024, 1024 and 452, all with the sweep's start as their time.
  for (size_t first = 0; first < sweep.levels.size(); first += kRtlPowerRowSteps) {
    const size_t count = std::min(kRtlPowerRowSteps, sweep.levels.size() - first);
    const uint64_t low = sweep.lowHz + sweep.stepHz * first;
    const uint64_t high = low + sweep.stepHz * (count - 1);
    // With frequencies of up to 10 digits and a four-digit year this takes at most 62 characters,
    // which field holds with its terminator.
    std::snprintf(field, sizeof field, "%s, %" PRIu64 ", %" PRIu64 ", %.2f, %i", stamp, low, high,
                  static_cast<double>(sweep.stepHz), 1);
    rows += field;
    for (size_t i = first; i < first + count; ++i) {
      std::snprintf(field, sizeof field, ", %.2f", static_cast<double>(sweep.levels[i]));
      rows += field;
    }
    rows += '\n';
  }
  return rows;
}

}  // namespace kvthistory
