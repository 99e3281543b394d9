// The sweep: the receiver stepped over a range, one level read per step once it belongs to that
// step, and the receiver put back where it was. A level belongs to a step once the receiver has
// reported the step's frequency and a settling time has passed after that report, the rule the
// scanner follows; the level read must come with the step's frequency, else the sweep fails (the
// receiver was moved by somebody else).
//
// Its rate is bounded by the receiver: one step takes a set answered at a notification of the
// server, the settling time, and a fresh poll of the feed (bench/history measures it).
//
// Each sweep is written as rtl_power writes a pass ("date, time, Hz low, Hz high, Hz step,
// samples, dB, dB, ..."), so that tools written for rtl_power's files read it unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/kvt-scan/recorder.h"
#include "tools/station-log/station_log.h"

namespace kvthistory {

struct SweepRange {
  uint64_t startHz = 0, stopHz = 0, stepHz = 0;
  size_t Steps() const { return static_cast<size_t>((stopHz - startHz) / stepHz) + 1; }
};

// What a real receiver's filter and AGC take to settle after a step in frequency and level; the
// scanner's default too.
constexpr uint32_t kDefaultSweepSettleMs = 350;
constexpr uint32_t kMaxSweepSettleMs = 10000;
constexpr uint32_t kMaxSweepEverySeconds = 86400;
// A sweep's steps are written as rows of at most this many levels, as rtl_power writes a wide
// range as one row per tuning.
constexpr size_t kRtlPowerRowSteps = 1024;

// "START:STOP:STEP", each in Hz with an optional k, M or G ("88M:108M:100k", "7000000:7300000:
// 5000"); STOP at or above START, STEP above 0, at most stationlog::kMaxSweepSteps steps, every
// frequency within 1 Hz to 2^32 - 1 Hz (what KVTBridge tunes).
bool ParseSweepRange(const std::string& text, SweepRange* range, std::string* why);

struct SweepOptions {
  SweepRange range;
  uint32_t settleMs = kDefaultSweepSettleMs;
};

// One sweep into `sweep` (its receiver, start, frequencies and levels). The receiver is put back on
// the frequency it was on, whatever the outcome. False with `why` when a step could not be read:
// the receiver lost, a frequency refused, the receiver moved by another client, or `stop` set.
bool RunSweep(LevelReceiver& receiver, const SweepOptions& options, const std::atomic<bool>& stop,
              stationlog::Sweep* sweep, std::string* why);

// The sweep as rtl_power's rows, each ending in "\n": the local date and time of its start
// ("2027-01-04, 05:12:09"), Hz low and Hz high (its first and last step's frequencies, integers),
// Hz step ("%.2f"), samples (1: one reading a step), then one "%.2f" dB value per step; ", "
// between fields. A row holds at most kRtlPowerRowSteps steps.
std::string RtlPowerRows(const stationlog::Sweep& sweep);

}  // namespace kvthistory
