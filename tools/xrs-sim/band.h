// A simulated band for xrs-sim: the signals of a band file, and the S-meter that measures them
// through the receiver's passband, with the lag of a real receiver's filters and AGC.
//
// The band file is CSV, one signal per line:
//   frequency_hz,level_dbm[,bandwidth_hz[,on_ms,off_ms]]
// Blank lines and lines whose first non-blank character is '#' are comments. The first other line
// may be the header (the column names above, as many as it has columns); it is skipped. Fields may
// be surrounded by blanks; a CR before the LF is ignored. A bad line refuses the whole file, with
// its number. The limits are the constants below.
//
// Used on xrs-sim's server thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace xrs_sim {

struct Signal {
  uint32_t frequencyHz = 0;
  int32_t levelDbm = 0;
  uint32_t bandwidthHz = 0;  // 0: an unmodulated carrier, heard only with it inside the passband
  uint32_t onMs = 0;         // keyed: on for onMs, then off for offMs, from xrs-sim's start;
  uint32_t offMs = 0;        // offMs 0 (the default) is a steady signal
};

constexpr size_t kMaxBandFileBytes = 1024 * 1024;
constexpr size_t kMaxBandSignals = 10000;
constexpr size_t kMaxBandLineChars = 200;
constexpr int32_t kMinSignalDbm = -160, kMaxSignalDbm = 0;
constexpr uint32_t kMaxSignalBandwidthHz = 10000000;
constexpr uint32_t kMaxKeyingMs = 86400000;  // a day
// What the S-meter reads with no signal in the passband, and how much every reading jitters.
constexpr int32_t kNoiseFloorDbm = -120;
constexpr int32_t kJitterDb = 1;

// Reads a band file whole. False, with "FILE line N: why" (or "FILE: why") in `error`, when it
// cannot be read or one of its lines is not a signal.
bool ReadBandFile(const std::string& path, std::vector<Signal>* signals, std::string* error);
// The same from text already read; `name` is what the errors call it.
bool ParseBand(const std::string& text, const std::string& name, std::vector<Signal>* signals,
               std::string* error);

// What the receiver listens through: the passband is `bandwidthHz` wide, centred on
// frequency + IF shift.
struct Tuning {
  uint32_t frequencyHz = 0;
  uint32_t bandwidthHz = 0;
  int32_t ifShiftHz = 0;
};

// The level of the strongest signal in the passband at `ms` after the start, in dBm, without
// the noise floor or jitter; kMinSignalDbm - 1 when none is there. A signal wider than a carrier
// counts with the share of its power inside the passband (its level less 10 log10 of the share).
int32_t StrongestInPassband(const std::vector<Signal>& signals, const Tuning& tuning, uint64_t ms);

// The S-meter: at each reading it shows what the receiver's passband held `lagMs` earlier (the
// channel filter's and the AGC's settling), so after a retune it shows the old channel's level
// for lagMs, and a carrier that keys on shows lagMs late. Readings never fall below the noise
// floor and jitter by up to kJitterDb either way (a fixed pseudo-random sequence, so runs repeat).
class SMeter {
 public:
  SMeter(std::vector<Signal> signals, uint32_t lagMs, const Tuning& tuning);
  // The receiver is tuned anew at `ms` after the start.
  void Retune(uint64_t ms, const Tuning& tuning);
  // The reading at `ms` (not before the last Retune's `ms`).
  int32_t Read(uint64_t ms);
  size_t signalCount() const { return signals_.size(); }

 private:
  struct Change {
    uint64_t ms;
    Tuning tuning;
  };
  std::vector<Signal> signals_;
  uint32_t lagMs_;
  std::deque<Change> changes_;  // the tuning in force from each ms on; the first is in force at ms
  uint32_t random_ = 12345;
};

}  // namespace xrs_sim
