/*
 * Turns the text of a scan's settings into a ScanJob, and the job into the channels to scan. Text
 * enters through TakeScanValue, which picks the parser for each name; FormatScanValues goes the
 * other way. Bounds on a single value are checked as it is read, while rules across values wait
 * for CheckJob once all are in. For a list job LoadScanList then fetches the list, and
 * ScanChannels builds the channels and finds the priority one, relying on what ParseRange
 * enforced.
 */
#include "tools/kvt-scan/scan_job.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tools/kvt-common/parse.h"

namespace kvtscan {
namespace {

// A frequency in Hz, or with k or M after it (decimals allowed then, to the whole Hz).
bool ParseHz(const std::string& text, uint64_t* hz) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t scale = 1;
  std::string digits = text;
  const char last = digits.back();
  if (last == 'k' || last == 'K') scale = 1000;
  if (last == 'M' || last == 'm') scale = 1000000;
  if (scale != 1) digits.pop_back();
  // Only the first point splits the text: a second one stays in the fraction and fails the digit
  // test below. Decimals need a unit, so "9650000.5" is refused, as are "5.k" and a lone "k".
  const size_t point = digits.find('.');
  std::string whole = digits.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : digits.substr(point + 1);
  if (whole.empty() || (point != std::string::npos && (fraction.empty() || scale == 1)))
    return false;
  for (const std::string* part : {&whole, &fraction}) {
    for (const char c : *part) {
      if (c < '0' || c > '9') return false;
    }
  }
  uint64_t value = 0;
  for (const char c : whole) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kMaxTuneHz) return false;
  }
  value *= scale;
  // `part` is what the current decimal is worth in Hz: "118.025M" starts at 118000000 and adds 0 x
  // 100000, 2 x 10000 and 5 x 1000, giving 118025000. It reaches 0 after three decimals with k or
  // six with M, so a further digit is refused even when it is a zero.
  uint64_t part = scale;
  for (const char c : fraction) {
    part /= 10;
    if (part == 0) return false;  // finer than a hertz
    value += part * static_cast<uint64_t>(c - '0');
  }
  if (value == 0 || value > kMaxTuneHz) return false;
  *hz = value;
  return true;
}

bool ParseWhole(const std::string& text, long long low, long long high, long long* value) {
  int64_t parsed = 0;
  if (!kvtcommon::ParseDecimal(text, low, high, kvtcommon::kWhole, &parsed)) return false;
  *value = parsed;
  return true;
}

}  // namespace

bool ParseRange(const std::string& text, ScanJob* job, std::string* why) {
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  uint64_t start = 0, stop = 0, step = 0;
  // A missing colon is tested first, as the positions mean nothing without it. A third colon lands
  // in the step's text, where ParseHz refuses it.
  if (second == std::string::npos || !ParseHz(text.substr(0, first), &start) ||
      !ParseHz(text.substr(first + 1, second - first - 1), &stop) ||
      !ParseHz(text.substr(second + 1), &step)) {
    *why = "expected START:STOP:STEP in Hz (or with k or M), each from 1 Hz to " +
           std::to_string(kMaxTuneHz) + " Hz";
    return false;
  }
  if (start > stop) {
    *why = "START is above STOP";
    return false;
  }
  // Rests on the checks above: start <= stop keeps the unsigned difference from wrapping, and
  // ParseHz refuses 0, so the step can divide. 118M:137M:25k gives 19000000 / 25000 + 1 = 761
  // channels.
  if ((stop - start) / step + 1 > kMaxChannels) {
    *why = "more than " + std::to_string(kMaxChannels) + " channels";
    return false;
  }
  job->range = true;
  job->startHz = start;
  job->stopHz = stop;
  job->stepHz = step;
  return true;
}

bool ParseLevel(const std::string& text, int32_t* dbm, std::string* why) {
  long long value = 0;
  if (!ParseWhole(text, kMinLevelDbm, kMaxLevelDbm, &value)) {
    *why = "not a whole number of dBm from " + std::to_string(kMinLevelDbm) + " to " +
           std::to_string(kMaxLevelDbm);
    return false;
  }
  *dbm = static_cast<int32_t>(value);
  return true;
}

bool ParseHysteresis(const std::string& text, uint32_t* db, std::string* why) {
  long long value = 0;
  if (!ParseWhole(text, 0, kMaxHysteresisDb, &value)) {
    *why = "not a whole number of dB from 0 to " + std::to_string(kMaxHysteresisDb);
    return false;
  }
  *db = static_cast<uint32_t>(value);
  return true;
}

bool ParseSeconds(const std::string& text, bool allowZero, uint32_t* ms, std::string* why) {
  const size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  long long seconds = 0, thousandths = 0;
  bool ok = !whole.empty() && whole.find_first_not_of("0123456789") == std::string::npos &&
            ParseWhole(whole, 0, kMaxSecondsMs / 1000, &seconds) && fraction.size() <= 3 &&
            fraction.find_first_not_of("0123456789") == std::string::npos &&
            (point == std::string::npos || !fraction.empty());
  if (ok && !fraction.empty()) {
    // Padding on the right makes the digits thousandths: "2.5" becomes "500", so 2500 ms, and
    // "2.05" becomes "050", so 2050 ms.
    fraction.resize(3, '0');
    ok = ParseWhole(fraction, 0, 999, &thousandths);
  }
  const long long total = seconds * 1000 + thousandths;
  // The whole part may itself be 3600, so the sum is bounded again: "3600.5" gives 3600500 ms and
  // is refused.
  if (!ok || total > kMaxSecondsMs || (!allowZero && total == 0)) {
    *why = std::string("not a number of seconds from ") + (allowZero ? "0" : "0.001") + " to " +
           std::to_string(kMaxSecondsMs / 1000) + " (up to three decimals)";
    return false;
  }
  *ms = static_cast<uint32_t>(total);
  return true;
}

bool ParseSettle(const std::string& text, uint32_t* ms, std::string* why) {
  long long value = 0;
  if (!ParseWhole(text, 0, kMaxSettleMs, &value)) {
    *why = "not a number of milliseconds from 0 to " + std::to_string(kMaxSettleMs);
    return false;
  }
  *ms = static_cast<uint32_t>(value);
  return true;
}

bool IsScanFlag(const std::string& name) { return name == "lockout" || name == "stay"; }

// The names here, in kScanValueNames and in FormatScanValues must stay in step. `why` has a
// meaning only with Bad: the flags fill it even when the value is taken. The list, group and
// priority are stored unchecked; LoadScanList and ScanChannels find out whether they exist.
ValueVerdict TakeScanValue(const std::string& name, const std::string& value, ScanJob* job,
                           std::string* why) {
  bool ok = true;
  if (IsScanFlag(name)) {
    // Whatever is not "lockout" goes to `stay`, so a new name in IsScanFlag needs its own target
    // here.
    ok = kvtcommon::ParseYesNo(value, name == "lockout" ? &job->lockoutHits : &job->stay);
    *why = "yes or no";
  } else if (name == "list") {
    job->list = value;
  } else if (name == "group") {
    job->group = value;
  } else if (name == "range") {
    // An empty range is valid and turns the job's range off; it is what FormatScanValues writes
    // for a job without one.
    ok = value.empty() || ParseRange(value, job, why);
    if (value.empty()) job->range = false;
  } else if (name == "threshold") {
    ok = ParseLevel(value, &job->thresholdDbm, why);
  } else if (name == "hysteresis") {
    ok = ParseHysteresis(value, &job->hysteresisDb, why);
  } else if (name == "hang") {
    ok = ParseSeconds(value, false, &job->hangMs, why);
  } else if (name == "dwell") {
    ok = ParseSeconds(value, true, &job->dwellMs, why);
  } else if (name == "priority") {
    job->priority = value;
  } else if (name == "priority-every") {
    ok = ParseSeconds(value, true, &job->priorityEveryMs, why);
  } else if (name == "settle") {
    ok = ParseSettle(value, &job->settleMs, why);
  } else if (name == "hits") {
    job->hitsCsv = value;
  } else if (name == "log") {
    job->logPath = value;
  } else {
    return ValueVerdict::Unknown;
  }
  return ok ? ValueVerdict::Taken : ValueVerdict::Bad;
}

std::string FormatScanValues(const ScanJob& job) {
  // Three decimals, zeros included, so that ParseSeconds reads back the same time: 2050 ms is
  // written "2.050", where "2.50" would come back as 2500.
  const auto seconds = [](uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%03u", ms / 1000, ms % 1000);
    return std::string(text);
  };
  std::string text;
  text += "list = " + job.list + "\r\n";
  text += "group = " + job.group + "\r\n";
  text += "range = " +
          (job.range ? std::to_string(job.startHz) + ":" + std::to_string(job.stopHz) + ":" +
                           std::to_string(job.stepHz)
                     : std::string()) +
          "\r\n";
  text += "threshold = " + std::to_string(job.thresholdDbm) + "\r\n";
  text += "hysteresis = " + std::to_string(job.hysteresisDb) + "\r\n";
  text += "hang = " + seconds(job.hangMs) + "\r\n";
  text += "dwell = " + seconds(job.dwellMs) + "\r\n";
  text += std::string("lockout = ") + (job.lockoutHits ? "yes" : "no") + "\r\n";
  text += "priority = " + job.priority + "\r\n";
  text += "priority-every = " + seconds(job.priorityEveryMs) + "\r\n";
  text += "settle = " + std::to_string(job.settleMs) + "\r\n";
  text += std::string("stay = ") + (job.stay ? "yes" : "no") + "\r\n";
  text += "hits = " + job.hitsCsv + "\r\n";
  text += "log = " + job.logPath + "\r\n";
  return text;
}

bool CheckJob(const ScanJob& job, std::string* why) {
  if (!job.range && job.list.empty()) {
    *why = kNothingToScan;
    return false;
  }
  if (job.range && !job.list.empty()) {
    *why = kListOrRange;
    return false;
  }
  if (job.range && !job.group.empty()) {
    *why = kRangeHasNoGroups;
    return false;
  }
  // Refused here only for a range: a list can mark a priority channel of its own, which is not
  // known until it is read, so ScanChannels makes that check.
  if (job.priorityEveryMs > 0 && job.priority.empty() && job.range) {
    *why = kPeriodNeedsPriority;
    return false;
  }
  return true;
}

bool ScanChannels(const ScanJob& job, const MemoryList& list, std::vector<Channel>* channels,
                  std::vector<size_t>* places, int* priority, std::string* why) {
  channels->clear();
  places->clear();
  *priority = -1;
  if (job.range) {
    // The loop needs a step above 0, which ParseRange guarantees. 100:250:100 gives 100 and 200,
    // and ends there because the 50 left are less than a step.
    for (uint64_t hz = job.startHz; hz <= job.stopHz; hz += job.stepHz) {
      Channel channel;
      channel.frequencyHz = hz;
      places->push_back(channels->size());
      channels->push_back(channel);
      if (job.stopHz - hz < job.stepHz) break;
    }
  } else {
    for (size_t i = 0; i < list.channels.size(); ++i) {
      if (!job.group.empty() && list.channels[i].group != job.group) continue;
      // The index in the whole list, not among those kept: a group matching entries 2 and 5 gives
      // places 2 and 5 for channels 0 and 1.
      places->push_back(i);
      channels->push_back(list.channels[i]);
    }
    if (channels->empty()) {
      *why = job.group.empty()
                 ? "the list " + list.name + " has no channel"
                 : "the list " + list.name + " has no channel in the group " + job.group;
      return false;
    }
  }
  for (size_t i = 0; i < channels->size(); ++i) {
    Channel& channel = (*channels)[i];
    const bool named =
        channel.name == job.priority || std::to_string(channel.frequencyHz) == job.priority;
    // The first match wins, and only among the channels the group kept. A priority named in the
    // job overrides the list's own marks; as a frequency it must be plain digits in Hz.
    if (*priority < 0 && (job.priority.empty() ? channel.priority : named))
      *priority = static_cast<int>(i);
    // Beyond the tuning word: locked out rather than removed, so that the indexes in `places` and
    // `priority` still fit.
    if (channel.frequencyHz > kMaxTuneHz) channel.lockout = true;
  }
  if (!job.priority.empty() && *priority < 0) {
    *why = "no channel " + job.priority + " to look back at (a name, or a frequency in Hz)";
    return false;
  }
  if (job.priorityEveryMs > 0 && *priority < 0) {
    *why = "a priority period needs a priority channel: the list has none";
    return false;
  }
  return true;
}

bool LoadScanList(const ScanJob& job, stationlog::StationLog* log, MemoryList* list, bool* fromLog,
                  std::string* why) {
  std::error_code failed;
  *fromLog = false;
  // A file wins over a log list of the same name, and one that cannot be read as a list is an
  // error, not a reason to try the log. With `failed` passed, a path the system cannot examine
  // counts as no file instead of throwing.
  if (std::filesystem::is_regular_file(std::filesystem::u8path(job.list), failed)) {
    ListFormat format;
    return ReadListFile(job.list, list, &format, why);
  }
  if (log == nullptr) {
    *why = "no such file, and no station log to find a list of that name in";
    return false;
  }
  const stationlog::Status status = log->LoadList(job.list, list);
  if (status.kind == stationlog::Status::kNotFound) {
    *why = "no such file, and no list of that name in the station log " + log->path();
    return false;
  }
  if (!status.ok()) {
    *why = "the station log's list cannot be read: " + status.message;
    return false;
  }
  *fromLog = true;
  return true;
}

std::string HzText(uint64_t hz) { return std::to_string(hz) + " Hz"; }

}  // namespace kvtscan
