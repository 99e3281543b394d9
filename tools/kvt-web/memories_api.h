// kvt-web's memories and scan view: the station log's lists (read, made, deleted, a channel added
// from the receiver's current tuning, locked out, tuned to), files imported into it and exported
// from it in other programs' formats, the hits it holds, and a scan's controls.
//
// The scan itself is another program's part: a host that runs scans gives the server a
// ScanControl (WebOptions::scan); without one, every scan endpoint answers 503 "no scanner in this
// program", which the page shows. Hits are always read from the station log, so the hits of a
// kvt-scan started by hand appear as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tools/kvt-client/receiver_feed.h"
#include "tools/station-log/station_log.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kvtweb {

// What the page asks a scan to do. The values are checked by the ScanControl, which refuses them
// with its reason.
struct ScanRequest {
  std::string list;   // a list of the station log, by name
  std::string group;  // only its channels of this group (empty: all)
  int32_t thresholdDbm = -100;
  uint32_t hysteresisDb = 3;
  uint32_t hangMs = 2000;    // the signal gone this long ends a hit and the scan goes on
  uint32_t dwellMs = 0;      // a hit is left after this long however active (0: never)
  bool lockoutHits = false;  // a channel with a hit is locked out once the hit ends
};

struct ScanState {
  enum Phase { kIdle, kScanning, kPaused, kListening };  // kListening: on an active channel
  Phase phase = kIdle;
  std::string list;
  std::string channel;       // the channel's name where the scan is (may be empty)
  uint64_t frequencyHz = 0;  // where the scan is; 0 when idle
  std::string holder;        // another job holding the receiver, when a start was refused for it
  std::string message;       // what the last scan ended with, or why it could not go on
};

// A scan job, as a host that runs one offers it to the page. Called on the web server's threads,
// possibly several at once: an implementation takes its own lock. Each call that can be refused
// returns false with a reason the page shows as it is.
class ScanControl {
 public:
  virtual ~ScanControl() = default;
  // Starts scanning; refused while a scan runs, for a list that is not there, or while another job
  // holds the receiver.
  virtual bool Start(const ScanRequest& request, std::string* why) = 0;
  // Holds the scan where it is (true) or lets it go on (false).
  virtual bool Pause(bool paused, std::string* why) = 0;
  // Leaves the channel it is on for the next.
  virtual bool Skip(std::string* why) = 0;
  // Ends the scan (nothing when none runs).
  virtual void Stop() = 0;
  virtual ScanState State() = 0;
};

// The longest file the page may import (its text, in bytes), and the longest request body, which
// carries it as JSON text.
constexpr size_t kMaxImportBytes = 256 * 1024;
constexpr size_t kMaxImportRequestBytes = 2 * kMaxImportBytes + 4096;
// The most hits one request returns (the newest).
constexpr size_t kMaxHitsShown = 500;

// Whether a request may change something; when not, it has answered the refusal itself.
using ChangeCheck = std::function<bool(const httplib::Request&, httplib::Response&)>;
// Whether the client of a request only watches (the page then offers no changes).
using WatchCheck = std::function<bool(const httplib::Request&)>;

class MemoriesApi {
 public:
  // `logPath`: the station log (empty: stationlog::DefaultStationLogPath()); it is opened at the
  // first request that needs it, and again at the next one while it cannot be opened. `scan` may
  // be null (no scanner).
  MemoriesApi(kvtclient::ReceiverFeed& feed, const std::string& logPath, ScanControl* scan);
  ~MemoriesApi();
  MemoriesApi(const MemoriesApi&) = delete;
  MemoriesApi& operator=(const MemoriesApi&) = delete;

  // Adds the routes under /api/lists, /api/hits and /api/scan. Every request that changes a list,
  // the receiver or a scan passes `mayChange` first.
  void Register(httplib::Server& server, ChangeCheck mayChange, WatchCheck watchesOnly);

 private:
  // The open log, or null with the reason the page shows in `why`.
  stationlog::StationLog* Log(std::string* why);

  kvtclient::ReceiverFeed& feed_;
  const std::string logPath_;
  ScanControl* const scan_;
  std::mutex mutex_;  // log_, notice_
  std::unique_ptr<stationlog::StationLog> log_;
  std::string notice_;  // said once a damaged log was set aside
  // Read, change, write of one list at a time: two pages adding a channel at once both keep theirs.
  std::mutex editMutex_;
};

}  // namespace kvtweb
