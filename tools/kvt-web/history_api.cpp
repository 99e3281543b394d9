/*
 * Answers four GET routes from one station log: two build their JSON whole in memory, two stream
 * CSV. Each handler checks the query parameters first, then takes the log from a shared holder
 * that opens it on first use, then queries or exports it. The helpers that check parameters write
 * the refusal into the response themselves and return false, so the handler only has to return.
 * CSV rows are produced after the handler has returned, so the log must outlive the request.
 */
#include "tools/kvt-web/history_api.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tools/kvt-scan/history_export.h"
#include "tools/station-log/station_log.h"

namespace kvtweb {
namespace {

using nlohmann::json;

// Only fills in the answer; the handler must still return. As this returns void, a handler can do
// both in one return statement.
void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// The log, opened once and shared by every request; opened again after it could not be.
class LogHolder {
 public:
  explicit LogHolder(std::string path) : path_(std::move(path)) {}
  // The lock covers the opening, so two first requests cannot both open the log; queries on the
  // returned pointer run outside it. The pointer stays valid as long as the holder, since log_ is
  // not reset once set. On null, the reason is in *why.
  stationlog::StationLog* Get(std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!log_) {
      const std::string path = path_.empty() ? stationlog::DefaultStationLogPath() : path_;
      std::string notice;
      stationlog::Status status;
      log_ = stationlog::StationLog::Open(path, {}, &notice, &status);
      if (!log_) *why = "the station log cannot be opened: " + status.message;
    }
    return log_.get();
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::unique_ptr<stationlog::StationLog> log_;
};

// After a refusal this may be half filled, so it is used only when ReadSpan returned true; toMs is
// then greater than fromMs.
struct Span {
  int64_t fromMs = 0, toMs = 0;
  std::string receiver;
};

// The span of a request, or false with the refusal made.
bool ReadSpan(const httplib::Request& req, httplib::Response& res, int64_t longestMs, Span* span) {
  for (const char* name : {"from", "to"}) {
    if (!req.has_param(name)) {
      Refuse(res, 400,
             std::string("missing ") + name +
                 "= (ms since 1970 or UTC as "
                 "2027-01-04T05:00:00Z)");
      return false;
    }
    int64_t ms = 0;
    if (!kvthistory::ParseTimeMs(req.get_param_value(name), &ms)) {
      Refuse(res, 400,
             std::string(name) + "=" + req.get_param_value(name) +
                 " is not a time: ms since 1970 or UTC as 2027-01-04T05:00:00Z");
      return false;
    }
    (std::string(name) == "from" ? span->fromMs : span->toMs) = ms;
  }
  // Equal times are refused too: from=1000 with to=1000 would be an empty span.
  if (span->toMs <= span->fromMs) {
    Refuse(res, 400, "to= must be after from=");
    return false;
  }
  // A span of exactly longestMs passes. For a CSV export that is 31 * 86400000 = 2678400000 ms;
  // one ms more is refused, and the division turns the limit back into the 31 days of the message.
  if (span->toMs - span->fromMs > longestMs) {
    Refuse(res, 400,
           "the span is longer than " + std::to_string(longestMs / 86400000) +
               " days, the most this request serves");
    return false;
  }
  // httplib gives an empty string for an absent parameter, so receiver= is optional without a
  // has_param test.
  span->receiver = req.get_param_value("receiver");
  if (span->receiver.size() > stationlog::kMaxReceiverBytes) {
    Refuse(res, 400, "receiver= is longer than any receiver's name");
    return false;
  }
  return true;
}

bool ReadPoints(const httplib::Request& req, httplib::Response& res, size_t* points) {
  *points = kDefaultPoints;
  if (!req.has_param("points")) return true;
  const std::string text = req.get_param_value("points");
  // Checked before std::stoul, which throws on text without a number and accepts a sign. Six
  // digits always fit: 000250 reads as 250, while -5, 1e3 and 1000000 fail here and 0 fails in the
  // next test.
  const bool digits = !text.empty() && text.size() <= 6 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(text) == 0 || std::stoul(text) > stationlog::kMaxBuckets) {
    Refuse(res, 400, "points=" + text + ": 1 to " + std::to_string(stationlog::kMaxBuckets));
    return false;
  }
  *points = std::stoul(text);
  return true;
}

// Streams an export; the log is read a page at a time as the client takes the rows.
void StreamExport(httplib::Response& res, stationlog::StationLog* log, const Span& span,
                  bool sweeps, const char* fileName) {
  res.set_header("Content-Disposition", std::string("attachment; filename=\"") + fileName + "\"");
  // httplib calls this provider after the handler has returned, when the caller's Span is gone,
  // hence the copy. The log is a bare pointer, owned by the LogHolder that the route's handler
  // keeps alive.
  res.set_chunked_content_provider("text/csv; charset=utf-8", [log, span, sweeps](
                                                                  size_t, httplib::DataSink& sink) {
    const kvthistory::Sink write = [&sink](const std::string& piece) {
      return sink.write(piece.data(), piece.size());
    };
    std::string why;
    const bool done =
        sweeps
            ? kvthistory::ExportSweeps(*log, span.receiver, span.fromMs, span.toMs, write, &why)
            : kvthistory::ExportHistory(*log, span.receiver, span.fromMs, span.toMs, write, &why);
    // A failure midway ends the transfer without its last chunk, so that the client sees a
    // cut file, never a whole-looking one.
    if (!done) return false;
    // One call writes the whole export. Without done(), httplib would call the provider again and
    // the rows would be sent a second time.
    sink.done();
    return true;
  });
}

}  // namespace

void AddHistoryRoutes(httplib::Server& server, const std::string& logPath) {
  // Each handler's capture holds a share, so the log stays open as long as the server keeps its
  // routes.
  auto holder = std::make_shared<LogHolder>(logPath);

  server.Get("/api/history", [holder](const httplib::Request& req, httplib::Response& res) {
    Span span;
    size_t points = 0;
    // The || stops at the first refusal, so ReadPoints cannot overwrite the answer ReadSpan has
    // made.
    if (!ReadSpan(req, res, kMaxChartSpanMs, &span) || !ReadPoints(req, res, &points)) return;
    std::string why;
    stationlog::StationLog* log = holder->Get(&why);
    if (log == nullptr) return Refuse(res, 503, why);
    std::vector<stationlog::LevelBucket> buckets;
    std::vector<stationlog::FrequencyChange> changes;
    stationlog::Status status =
        log->LevelsThinned(span.receiver, span.fromMs, span.toMs, points, &buckets);
    // Runs only when the levels were read, so the one check below serves both queries and no chart
    // goes out with half its data.
    if (status.ok()) {
      status = log->FrequencyChanges(span.receiver, span.fromMs, span.toMs,
                                     stationlog::kMaxLevelsPerQuery, &changes);
    }
    if (!status.ok()) return Refuse(res, 503, status.message);
    json t = json::array(), first = json::array(), last = json::array(), low = json::array(),
         high = json::array(), hz = json::array(), rows = json::array();
    // The arrays run in parallel: index i of t, last, min, max, hz and rows describes the same
    // bucket, so a push to one needs its match in the others.
    for (const stationlog::LevelBucket& b : buckets) {
      t.push_back(b.firstMs);
      last.push_back(b.lastMs);
      low.push_back(b.minDbm);
      high.push_back(b.maxDbm);
      hz.push_back(b.frequencyHz);
      rows.push_back(b.rows);
    }
    json marks = json::array();
    for (const stationlog::FrequencyChange& c : changes) {
      marks.push_back({{"t", c.timeMs}, {"hz", c.frequencyHz}, {"mode", c.mode}});
    }
    res.set_content(json{{"from", span.fromMs},
                         {"to", span.toMs},
                         {"points", points},
                         {"t", t},
                         {"last", last},
                         {"min", low},
                         {"max", high},
                         {"hz", hz},
                         {"rows", rows},
                         {"changes", marks}}
                        .dump(),
                    "application/json");
  });

  server.Get("/api/history.csv", [holder](const httplib::Request& req, httplib::Response& res) {
    Span span;
    if (!ReadSpan(req, res, kMaxCsvSpanMs, &span)) return;
    std::string why;
    stationlog::StationLog* log = holder->Get(&why);
    // The last point where a failure can still become a 503; once rows are streaming, the status
    // has been sent.
    if (log == nullptr) return Refuse(res, 503, why);
    StreamExport(res, log, span, false, "history.csv");
  });

  server.Get("/api/sweeps", [holder](const httplib::Request& req, httplib::Response& res) {
    Span span;
    if (!ReadSpan(req, res, kMaxChartSpanMs, &span)) return;
    std::string why;
    stationlog::StationLog* log = holder->Get(&why);
    if (log == nullptr) return Refuse(res, 503, why);
    std::vector<stationlog::Sweep> sweeps;
    // One sweep more than is served is asked for, to tell whether there are more: 1001 returned
    // means truncated and cut to 1000, exactly 1000 means complete.
    const stationlog::Status status =
        log->Sweeps(span.receiver, span.fromMs, span.toMs, kMaxSweepsJson + 1, &sweeps);
    if (!status.ok()) return Refuse(res, 503, status.message);
    const bool truncated = sweeps.size() > kMaxSweepsJson;
    if (truncated) sweeps.resize(kMaxSweepsJson);
    json list = json::array();
    for (const stationlog::Sweep& s : sweeps) {
      list.push_back({{"t", s.startMs},
                      {"receiver", s.receiver},
                      {"low", s.lowHz},
                      {"high", s.highHz},
                      {"step", s.stepHz},
                      {"levels", s.levels}});
    }
    res.set_content(
        json{{"from", span.fromMs}, {"to", span.toMs}, {"truncated", truncated}, {"sweeps", list}}
            .dump(),
        "application/json");
  });

  server.Get("/api/sweeps.csv", [holder](const httplib::Request& req, httplib::Response& res) {
    Span span;
    if (!ReadSpan(req, res, kMaxCsvSpanMs, &span)) return;
    std::string why;
    stationlog::StationLog* log = holder->Get(&why);
    if (log == nullptr) return Refuse(res, 503, why);
    // The flag picks ExportSweeps. The span may be 31 days here, against 366 for the JSON of the
    // same sweeps.
    StreamExport(res, log, span, true, "sweeps.csv");
  });
}

}  // namespace kvtweb
