// Where a scan's hits go: the station log always (one row per hit, at its end), and a CSV file
// when asked. Neither can stop a scan: a log that cannot be opened, a full disk or a file that
// cannot be written ends that output with one message (through `report`), and the scan goes on.
//
// The CSV: a header line, then one line per hit: start and end (UTC, ISO 8601 to the
// millisecond), the frequency in Hz, the channel's name, the mode, the peak and mean level in dBm
// and the duration in seconds. Text fields are quoted where they hold a comma, a quote or a line
// break; one that starts with = + - or @ is written with a ' before it, so that a spreadsheet
// does not take a channel's name for a formula.
//
// Threading: one thread at a time.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "tools/station-log/station_log.h"

namespace kvtscan {

constexpr const char* kHitsCsvHeader =
    "start,end,frequency_hz,channel,mode,peak_dbm,mean_dbm,duration_s";

class HitLog {
 public:
  // `logPath` empty: stationlog::DefaultStationLogPath(); `csvPath` empty: no CSV. A CSV that
  // exists is added to (its header is written only into an empty file).
  HitLog(const std::string& logPath, const std::string& csvPath,
         std::function<void(const std::string&)> report,
         const stationlog::OpenOptions& logOptions = stationlog::OpenOptions{});
  ~HitLog();
  HitLog(const HitLog&) = delete;
  HitLog& operator=(const HitLog&) = delete;

  void Add(const stationlog::Hit& hit);
  // The station log while it takes hits (lockouts go there too), else null.
  stationlog::StationLog* log() { return log_.get(); }

 private:
  std::function<void(const std::string&)> report_;
  std::unique_ptr<stationlog::StationLog> log_;
  std::FILE* csv_ = nullptr;
  std::string csvPath_;
};

// "2027-01-04T03:40:12.345Z".
std::string UtcText(int64_t unixMs);
// One CSV line of `hit`, without the line end.
std::string HitCsvLine(const stationlog::Hit& hit);

}  // namespace kvtscan
