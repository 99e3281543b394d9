// What one scan does, whoever hosts it: kvt-scan from its command line, kvt-hub from the [scan]
// section of its settings. Both read each value with the functions here, so that a value means the
// same, with the same defaults and bounds, in either; each names its option or key itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvt-scan/memories.h"
#include "tools/station-log/station_log.h"

namespace kvtscan {

// The receiver's tuning word is 32 bits.
constexpr uint64_t kMaxTuneHz = 4294967295ull;
constexpr int32_t kDefaultThresholdDbm = -100;
constexpr int32_t kMinLevelDbm = -160, kMaxLevelDbm = 0;
constexpr uint32_t kDefaultHysteresisDb = 3;
constexpr uint32_t kMaxHysteresisDb = 40;
constexpr uint32_t kDefaultHangMs = 2000;
constexpr uint32_t kMaxSecondsMs = 3600 * 1000;  // hang, dwell, priority period: up to an hour
// Levels are discarded for this long after the receiver reports the new frequency: the 200 ms a
// real receiver's channel filter and AGC take to settle after a step in level (xrs-sim's default
// S-meter lag), one 100 ms period of the server's notifications (KVTBridge's level is the one the
// server last notified, so it can be that old when it is read), and 50 ms for the exchanges that
// carry the reading to us.
constexpr uint32_t kDefaultSettleMs = 350;
constexpr uint32_t kMaxSettleMs = 10000;

struct ScanJob {
  // What is scanned: a list (a file in one of the memories formats, or a list of the station log
  // by name), or a range.
  std::string list;
  std::string group;  // only the channels of this group (empty: all)
  bool range = false;
  uint64_t startHz = 0, stopHz = 0, stepHz = 0;
  int32_t thresholdDbm = kDefaultThresholdDbm;
  uint32_t hysteresisDb = kDefaultHysteresisDb;
  uint32_t hangMs = kDefaultHangMs;  // the signal gone this long ends the hit
  uint32_t dwellMs = 0;              // a hit ends after this long however active (0: never)
  bool lockoutHits = false;          // a channel with a hit is locked out once the hit ends
  std::string priority;              // the priority channel's name or frequency in Hz
  uint32_t priorityEveryMs = 0;      // how often it is looked at (0: only in its turn)
  uint32_t settleMs = kDefaultSettleMs;
  bool stay = false;  // a scan stopped during a hit leaves the receiver on it
  std::string hitsCsv;
  std::string logPath;  // the station log; empty: DefaultStationLogPath()
};

// Each false with the reason in `why`; the reason names no option or key.
// START:STOP:STEP in Hz (each may end in k or M: 118M:137M:25k), START <= STOP, STEP > 0, at most
// kMaxChannels channels.
bool ParseRange(const std::string& text, ScanJob* job, std::string* why);
// A level in whole dBm, kMinLevelDbm to kMaxLevelDbm.
bool ParseLevel(const std::string& text, int32_t* dbm, std::string* why);
bool ParseHysteresis(const std::string& text, uint32_t* db, std::string* why);
// Seconds, with up to three decimals, 0 to an hour; `allowZero` false: more than 0.
bool ParseSeconds(const std::string& text, bool allowZero, uint32_t* ms, std::string* why);
bool ParseSettle(const std::string& text, uint32_t* ms, std::string* why);
// One of the job's values by its name: the command line's option without "--" ("hang"), the key of
// kvt-hub's [scan] section. The flags (lockout, stay) take yes or no. Unknown: no value of that
// name; Bad: `why` says what is wrong with the value, naming neither option nor key.
enum class ValueVerdict { Taken, Unknown, Bad };
ValueVerdict TakeScanValue(const std::string& name, const std::string& value, ScanJob* job,
                           std::string* why);
// The names TakeScanValue takes, for a host's list of its keys or options.
constexpr const char* kScanValueNames =
    "list, group, range, threshold, hysteresis, hang, dwell, lockout, priority, priority-every, "
    "settle, stay, hits, log";
bool IsScanFlag(const std::string& name);
// The job as "name = value" lines (each ending in CRLF), which TakeScanValue reads back as the
// same job.
std::string FormatScanValues(const ScanJob& job);

// The checks across values, the same for every host: false with one of these reasons, for each
// host to name its own options or keys with.
constexpr const char* kNothingToScan = "neither a list nor a range to scan";
constexpr const char* kListOrRange = "scan either a list or a range";
constexpr const char* kRangeHasNoGroups = "a range has no groups";
constexpr const char* kPeriodNeedsPriority = "a priority period needs a priority channel";
bool CheckJob(const ScanJob& job, std::string* why);

// The channels `job` scans, from its range or its list (already read into `list`): the group's
// only, in the list's order. `priority` gets the priority channel's index (the --priority
// channel, else the list's own priority channel), or -1; `places` each channel's index in the
// list. False with the reason when the group has no channel or the priority channel is not among
// them.
bool ScanChannels(const ScanJob& job, const MemoryList& list, std::vector<Channel>* channels,
                  std::vector<size_t>* places, int* priority, std::string* why);

// The list `job` names: the file of that name when there is one, else the station log's list of
// that name (`log` may be null). `fromLog` says which.
bool LoadScanList(const ScanJob& job, stationlog::StationLog* log, MemoryList* list, bool* fromLog,
                  std::string* why);

// How a host shows a frequency: "9650000 Hz".
std::string HzText(uint64_t hz);

}  // namespace kvtscan
