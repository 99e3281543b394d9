// A scan, for any program that hosts it (kvt-scan itself, kvt-hub): the machine's steps carried
// out on a receiver, the hits told as they start and end, and the receiver put back at the end.
//
// At the end (a stop, nothing left to scan) the receiver goes back to the frequency, mode and
// bandwidth it had when the scan started; with `stay`, a scan stopped during a hit leaves it on
// the hit. When somebody else retunes the receiver meanwhile (the operator, another program), the
// scan ends and leaves it where they put it. While KVTBridge cannot be reached or the receiver is
// off, the scan waits and says so once.
//
// Threading: Run on one thread; Status from any.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/kvt-scan/scan_machine.h"
#include "tools/kvt-scan/scan_receiver.h"
#include "tools/station-log/station_log.h"

namespace kvtscan {

struct ScannerOptions {
  MachineOptions machine;
  bool stay = false;
  std::string listName;  // for the hits; empty on a range
  std::function<void(const std::string&)> report;
  // Each hit once it has ended (times in UTC ms), on the scan's thread.
  std::function<void(const stationlog::Hit&)> hit;
  // A channel that a hit locked out (its index among the channels given), on the scan's thread.
  std::function<void(size_t)> lockedOut;
};

class Scanner {
 public:
  enum class End { Stopped, NothingLeft, TakenOver };

  // `channels` and `priority` as ScanChannels gives them.
  Scanner(ScanReceiver& receiver, std::vector<Channel> channels, int priority,
          const ScannerOptions& options);
  // Scans until `stop` is set, nothing is left to scan or the receiver is taken over.
  End Run(const std::atomic<bool>& stop);
  // One line for a status window: "scanning 9650000 Hz (channel 3 of 12)", "hit on ...".
  std::string Status() const;

 private:
  void Say(const std::string& text) const;
  void SetStatus(const std::string& text);
  stationlog::Hit ToHit(const MachineHit& hit);
  std::string ChannelText(size_t index) const;
  // Says once that the receiver cannot be reached, and waits a little.
  void Lost(const std::atomic<bool>& stop);

  ScanReceiver& receiver_;
  ScanMachine machine_;
  const ScannerOptions options_;
  int64_t unixAtZero_ = 0;  // the UTC ms at the receiver clock's 0
  std::string mode_;        // the receiver's mode, as the scan last saw or set it
  bool lost_ = false;
  mutable std::mutex statusMutex_;
  std::string status_ = "starting";
};

}  // namespace kvtscan
