// The level history and the sweeps as files: CSV of the level rows, and the sweeps in rtl_power's
// layout (sweep.h), read from the station log a page at a time, so that a span of any length is
// written without holding it in memory. kvt-scan --export and kvt-web's /api/history.csv and
// /api/sweeps.csv write through these, so every export is the same rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/station-log/station_log.h"

namespace kvthistory {

// The history's CSV header; each row after it is one level row of the log, in time order.
constexpr const char* kHistoryCsvHeader = "timestamp_unix_ms,frequency_hz,mode,signal_dbm,receiver";

// One row of the history's CSV, ending in "\n"; text fields quoted where they hold a comma, a
// quote or a line end.
std::string HistoryCsvRow(const stationlog::LevelRow& row);

// Takes each piece of the file; false stops the export (the reader went away).
using Sink = std::function<bool(const std::string&)>;

// The rows of [fromMs, toMs) of `receiver` (empty: all), header first. False with `why` when the
// log cannot be read or the sink stopped.
bool ExportHistory(stationlog::StationLog& log, const std::string& receiver, int64_t fromMs,
                   int64_t toMs, const Sink& sink, std::string* why);
// The sweeps started in [fromMs, toMs), as rtl_power's rows (no header: rtl_power writes none).
bool ExportSweeps(stationlog::StationLog& log, const std::string& receiver, int64_t fromMs,
                  int64_t toMs, const Sink& sink, std::string* why);

// A time as ms since 1970: digits ("1767500000000"), or UTC as "2027-01-04T05:00:00Z" (seconds
// optional, ".mmm" allowed). False on anything else or a year outside 1970 to 9999.
bool ParseTimeMs(const std::string& text, int64_t* ms);

}  // namespace kvthistory
