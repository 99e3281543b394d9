// kvt-web's level history and sweeps, read from the station log: JSON for charts, thinned by the
// server for the span asked, and CSV exports of the log's rows.
//
//   GET /api/history?from=T&to=T[&points=N][&receiver=NAME]  the span in N stretches (default
//       kDefaultPoints), each with its first time, lowest and highest level and frequency, and
//       the frequency changes of the span
//   GET /api/history.csv?from=T&to=T[&receiver=NAME]  every level row of the span
//   GET /api/sweeps?from=T&to=T[&receiver=NAME]  the sweeps started in the span, at most
//       kMaxSweepsJson (the newest are left out beyond it, said by "truncated")
//   GET /api/sweeps.csv?from=T&to=T[&receiver=NAME]  the same sweeps as rtl_power's rows
//
// T is ms since 1970 or UTC as 2027-01-04T05:00:00Z; the span is [from, to). A parameter missing
// or out of bounds, or a span longer than the route serves, is refused with 400 and a line of text
// that says why; a log that cannot be opened with 503.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace httplib {
class Server;
}

namespace kvtweb {

constexpr size_t kDefaultPoints = 1000;
// The longest span of one request: a chart zooms out to a year; a CSV export is cut in months.
constexpr int64_t kMaxChartSpanMs = int64_t{366} * 86400000;
constexpr int64_t kMaxCsvSpanMs = int64_t{31} * 86400000;
constexpr size_t kMaxSweepsJson = 1000;

// Registers the routes on `server`; they read the station log at `logPath` (empty: the user's
// default one), opened at the first request that needs it and again after a failure.
void AddHistoryRoutes(httplib::Server& server, const std::string& logPath);

}  // namespace kvtweb
