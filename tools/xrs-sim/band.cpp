/*
 * Parses the CSV text of a band into signals and works out what a receiver tuned among them would
 * read at a given millisecond. ReadBandFile hands the bytes to ParseBand, which checks each line's
 * fields against per-column bounds and stops at the first bad line. An SMeter holds a vector of
 * signals and a queue of tunings: Retune appends to the queue, and Read picks the tuning in force
 * lagMs earlier and measures through StrongestInPassband. Times given to an SMeter must not go
 * backwards, since both calls drop outdated tunings.
 */
#include "tools/xrs-sim/band.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "tools/kvt-common/parse.h"

namespace xrs_sim {
namespace {

// The order matters: `limits` and `values` in ParseSignal use the same indexes.
const char* const kColumns[] = {"frequency_hz", "level_dbm", "bandwidth_hz", "on_ms", "off_ms"};
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Returns at least one field; a trailing comma gives an empty last one. Without a further comma
// the count passed to substr is huge and is cut to the end of the line.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    fields.push_back(Trim(line.substr(start, comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// A decimal number within [minimum, maximum]: at most 12 digits, with an optional leading minus.
bool ParseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value) {
  const size_t digits = text.size() - (text.compare(0, 1, "-") == 0 ? 1 : 0);
  return digits <= 12 && kvtcommon::ParseDecimal(text, minimum, maximum,
                                                 {false, kvtcommon::Signs::MinusOnly, 0}, value);
}

// A field as an error message may quote it: control characters shown as '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// Accepts a leading part of the column names too, so "frequency_hz,level_dbm" is a header.
bool IsHeader(const std::vector<std::string>& fields) {
  if (fields.size() > kColumnCount) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] != kColumns[i]) return false;
  }
  return true;
}

// One signal line; the reason in `why` when it is not one.
bool ParseSignal(const std::vector<std::string>& fields, Signal* signal, std::string* why) {
  if (fields.size() < 2 || fields.size() == 4 || fields.size() > kColumnCount) {
    *why = "has " + std::to_string(fields.size()) +
           " fields; a signal has 2, 3 or 5 (frequency_hz,level_dbm[,bandwidth_hz[,on_ms,off_ms]])";
    return false;
  }
  struct Field {
    int64_t minimum, maximum;
    const char* what;
  };
  const Field limits[kColumnCount] = {
      {1, 0xFFFFFFFFll, "a frequency in Hz from 1 to 4294967295"},
      {kMinSignalDbm, kMaxSignalDbm, "a whole number of dBm from -160 to 0"},
      {0, kMaxSignalBandwidthHz, "a bandwidth in Hz from 0 to 10000000"},
      {1, kMaxKeyingMs, "a time in ms from 1 to 86400000"},
      {0, kMaxKeyingMs, "a time in ms from 0 to 86400000"},
  };
  // Columns left out or empty stay 0, which means a carrier for the bandwidth and a steady signal
  // for off_ms.
  int64_t values[kColumnCount] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < fields.size(); ++i) {
    // The optional columns may be left empty; on_ms and off_ms only together.
    if (fields[i].empty() && i >= 2) {
      // Index 3 is reached only with five fields, as four were refused above, so fields[4] exists.
      if (i == 3 && !fields[4].empty()) {
        *why = "has off_ms without on_ms";
        return false;
      }
      if (i == 4 && !fields[3].empty()) {
        *why = "has on_ms without off_ms";
        return false;
      }
      continue;
    }
    if (!ParseInteger(fields[i], limits[i].minimum, limits[i].maximum, &values[i])) {
      *why =
          std::string(kColumns[i]) + " \"" + Printable(fields[i]) + "\" is not " + limits[i].what;
      return false;
    }
  }
  signal->frequencyHz = static_cast<uint32_t>(values[0]);
  signal->levelDbm = static_cast<int32_t>(values[1]);
  signal->bandwidthHz = static_cast<uint32_t>(values[2]);
  signal->onMs = static_cast<uint32_t>(values[3]);
  signal->offMs = static_cast<uint32_t>(values[4]);
  return true;
}

bool IsOn(const Signal& signal, uint64_t ms) {
  if (signal.offMs == 0) return true;
  // With onMs 300 and offMs 700, ms 1250 is 250 into its period, so on; ms 1300 is 300 into it, so
  // off.
  return ms % (static_cast<uint64_t>(signal.onMs) + signal.offMs) < signal.onMs;
}

}  // namespace

// When this returns false, `signals` may still hold the lines parsed before the bad one; use it
// only after true. Text without signals is accepted.
bool ParseBand(const std::string& text, const std::string& name, std::vector<Signal>* signals,
               std::string* error) {
  signals->clear();
  if (text.size() > kMaxBandFileBytes) {
    *error = name + ": larger than " + std::to_string(kMaxBandFileBytes) + " bytes";
    return false;
  }
  bool headerAllowed = true;
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Steps over the LF; after a last line without one, this passes the end and stops the loop.
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = name + " line " + std::to_string(number) + ": ";
    // Measured before trimming, so comments and surrounding blanks count towards the limit.
    if (line.size() > kMaxBandLineChars) {
      *error = where + "longer than " + std::to_string(kMaxBandLineChars) + " characters";
      return false;
    }
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const std::vector<std::string> fields = SplitFields(trimmed);
    if (headerAllowed && IsHeader(fields)) {
      headerAllowed = false;
      continue;
    }
    // Any signal line ends the chance of a header; a later one is parsed as a signal and refused.
    headerAllowed = false;
    Signal signal;
    std::string why;
    if (!ParseSignal(fields, &signal, &why)) {
      *error = where + why;
      return false;
    }
    if (signals->size() == kMaxBandSignals) {
      *error = where + "more than " + std::to_string(kMaxBandSignals) + " signals";
      return false;
    }
    signals->push_back(signal);
  }
  return true;
}

bool ReadBandFile(const std::string& path, std::vector<Signal>* signals, std::string* error) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) {
    *error = path + ": cannot be read";
    return false;
  }
  std::string text;
  char buffer[8192];
  size_t got;
  // One byte past the limit is enough to refuse a file as too large.
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0 &&
         text.size() <= kMaxBandFileBytes) {
    text.append(buffer, got);
  }
  // fread returns 0 at the end and on an error alike; without this check a partly read file would
  // be parsed as whole.
  if (std::ferror(file.get())) {
    *error = path + ": cannot be read";
    return false;
  }
  return ParseBand(text, path, signals, error);
}

int32_t StrongestInPassband(const std::vector<Signal>& signals, const Tuning& tuning, uint64_t ms) {
  // Worked out in double, so a negative shift or a passband reaching below 0 Hz does not wrap
  // around.
  const double centre = static_cast<double>(tuning.frequencyHz) + tuning.ifShiftHz;
  const double low = centre - tuning.bandwidthHz / 2.0, high = centre + tuning.bandwidthHz / 2.0;
  double strongest = kMinSignalDbm - 1;
  for (const Signal& signal : signals) {
    if (!IsOn(signal, ms)) continue;
    double level = signal.levelDbm;
    if (signal.bandwidthHz == 0) {
      // A carrier exactly on an edge counts, whereas a wide signal that only touches the edge has
      // no overlap and is skipped.
      if (signal.frequencyHz < low || signal.frequencyHz > high) continue;
    } else {
      const double half = signal.bandwidthHz / 2.0;
      const double overlap =
          std::min(high, signal.frequencyHz + half) - std::max(low, signal.frequencyHz - half);
      if (overlap <= 0) continue;
      // Half of a -80 dBm signal inside gives -80 - 3.01, rounded at the end to -83.
      level += 10.0 * std::log10(std::min(1.0, overlap / signal.bandwidthHz));
    }
    strongest = std::max(strongest, level);
  }
  return static_cast<int32_t>(std::lround(strongest));
}

SMeter::SMeter(std::vector<Signal> signals, uint32_t lagMs, const Tuning& tuning)
    : signals_(std::move(signals)), lagMs_(lagMs) {
  // The queue starts with one entry and is never emptied, so front() is valid in Read.
  changes_.push_back({0, tuning});
}

void SMeter::Retune(uint64_t ms, const Tuning& tuning) {
  changes_.push_back({ms, tuning});
  // Only the tuning in force lagMs ago and those since are still to be shown.
  const uint64_t shown = ms > lagMs_ ? ms - lagMs_ : 0;
  while (changes_.size() > 1 && changes_[1].ms <= shown) changes_.pop_front();
}

// With lagMs 100 and a retune at 1000, a reading at 1099 looks at 999 and uses the old tuning; at
// 1100 it uses the new one. Keying is judged at the same earlier time. Before lagMs has passed,
// time 0 is used, which keeps the subtraction from wrapping.
int32_t SMeter::Read(uint64_t ms) {
  const uint64_t heard = ms > lagMs_ ? ms - lagMs_ : 0;
  while (changes_.size() > 1 && changes_[1].ms <= heard) changes_.pop_front();
  const int32_t level =
      std::max(kNoiseFloorDbm, StrongestInPassband(signals_, changes_.front().tuning, heard));
  // A small linear congruential generator: the same jitter in every run and on every system.
  random_ = random_ * 1103515245u + 12345u;
  // The remainder is 0 to 2, so the jitter is -1 to 1; the cast comes before the subtraction to
  // keep it signed. The floor was applied earlier, so an empty passband reads -121 to -119.
  const int32_t jitter = static_cast<int32_t>((random_ >> 16) % (2 * kJitterDb + 1)) - kJitterDb;
  return level + jitter;
}

}  // namespace xrs_sim
