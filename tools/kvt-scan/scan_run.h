// One scan with everything around it, for any host (kvt-scan, kvt-hub): the list loaded (a file,
// or the station log's list by name), the receiver claimed (kvtclient::ReceiverClaim), the hits
// logged (HitLog), and the Scanner on a thread of its own over the host's receiver feed.
//
// Threading: Start and Stop from one thread (the host's); Running and Status from any. The scan
// tells what happens through `report`, on its thread (and on the caller's during Start).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/threads.h"
#include "tools/kvt-client/receiver_claim.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-scan/hit_log.h"
#include "tools/kvt-scan/scan_job.h"
#include "tools/kvt-scan/scan_receiver.h"
#include "tools/kvt-scan/scanner.h"

namespace kvtscan {

class ScanRun {
 public:
  enum class Failure {
    None,
    List,      // the list cannot be read: `why` starts with its file or name
    Channels,  // nothing to scan as asked (an empty group, a priority channel not there)
    Held,      // the receiver is held by another job, which `why` names
  };

  // `feed` (started by the host, polling every `feedIntervalMs`) must outlive the run.
  ScanRun(kvtclient::ReceiverFeed& feed, uint32_t feedIntervalMs, uint32_t kvtAddress,
          uint16_t kvtPort, const ScanJob& job, std::function<void(const std::string&)> report);
  ~ScanRun();
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  // Loads the list, claims the receiver, reports Description() and starts the scan. False, with
  // the reason in `why` and its kind in `failure` (Channels too when no thread can be started).
  bool Start(std::string* why, Failure* failure);
  // Ends the scan once its step is done (one set of the receiver at most), puts the receiver back
  // and releases the claim.
  void Stop();
  // False once the scan has ended by itself (every channel locked out, the receiver taken over),
  // which releases the receiver's claim at once.
  bool Running() const;
  // "scanning the list nets: 12 channels (1 locked out), threshold -100 dBm, KVTBridge at ...".
  const std::string& Description() const { return description_; }
  // The scan's line for a status window.
  std::string Status() const;

 private:
  kvtclient::ReceiverFeed& feed_;
  const uint32_t feedIntervalMs_;
  const uint32_t kvtAddress_;
  const uint16_t kvtPort_;
  const ScanJob job_;
  const std::function<void(const std::string&)> report_;
  std::string description_;
  std::unique_ptr<HitLog> hits_;
  std::unique_ptr<kvtclient::ReceiverClaim> claim_;
  std::unique_ptr<ScanReceiver> receiver_;
  std::unique_ptr<Scanner> scanner_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  platform::Thread thread_;
};

}  // namespace kvtscan
