/*
 * Sets up one scan, runs it on a thread and takes it down again. Start settles the channels before
 * it claims the receiver, so a bad list or group fails with the receiver still unclaimed; it then
 * wires the scanner's hits and lockouts to the hit log. The host's thread and the scan's share
 * stop_, which asks the scan to end, and running_, which tells whether it still goes on. Stop
 * joins the thread before it frees what that thread uses.
 */
#include "tools/kvt-scan/scan_run.h"

#include <vector>

namespace kvtscan {

ScanRun::ScanRun(kvtclient::ReceiverFeed& feed, uint32_t feedIntervalMs, uint32_t kvtAddress,
                 uint16_t kvtPort, const ScanJob& job,
                 std::function<void(const std::string&)> report)
    : feed_(feed),
      feedIntervalMs_(feedIntervalMs),
      kvtAddress_(kvtAddress),
      kvtPort_(kvtPort),
      job_(job),
      report_(std::move(report)) {}

ScanRun::~ScanRun() { Stop(); }

bool ScanRun::Start(std::string* why, Failure* failure) {
  *failure = Failure::None;
  // Built before the list is loaded, because LoadScanList is handed this log's station log.
  hits_.reset(new HitLog(job_.logPath, job_.hitsCsv, report_));
  MemoryList list;
  bool fromLog = false;
  if (!job_.range && !LoadScanList(job_, hits_->log(), &list, &fromLog, why)) {
    *why = job_.list + ": " + *why;
    *failure = Failure::List;
    return false;
  }
  std::vector<Channel> channels;
  std::vector<size_t> places;
  int priority = -1;
  if (!ScanChannels(job_, list, &channels, &places, &priority, why)) {
    *failure = Failure::Channels;
    return false;
  }
  size_t locked = 0;
  for (const Channel& channel : channels) locked += channel.lockout ? 1 : 0;
  const std::string kvtText = kvtclient::AddressText(kvtAddress_, kvtPort_);
  const std::string what =
      job_.range ? "the range " + HzText(job_.startHz) + " to " + HzText(job_.stopHz) +
                       " in steps of " + HzText(job_.stepHz)
                 : "the list " + list.name + (job_.group.empty() ? "" : ", group " + job_.group);
  kvtclient::ReceiverClaim::Outcome outcome;
  std::string holder;
  claim_ = kvtclient::ReceiverClaim::Take(kvtAddress_, kvtPort_, "kvt-scan: scanning " + what, "",
                                          &outcome, &holder);
  if (outcome == kvtclient::ReceiverClaim::Outcome::Held) {
    *why = "the receiver at " + kvtText + " is held by " + holder;
    *failure = Failure::Held;
    return false;
  }
  if (outcome == kvtclient::ReceiverClaim::Outcome::Unchecked) report_(holder);
  description_ = "scanning " + what + ": " + std::to_string(channels.size() - locked) +
                 " channels" + (locked > 0 ? " (" + std::to_string(locked) + " locked out)" : "") +
                 ", threshold " + std::to_string(job_.thresholdDbm) + " dBm, KVTBridge at " +
                 kvtText;

  ScannerOptions options;
  options.machine.thresholdDbm = job_.thresholdDbm;
  options.machine.hysteresisDb = job_.hysteresisDb;
  options.machine.hangMs = job_.hangMs;
  options.machine.dwellMs = job_.dwellMs;
  options.machine.priorityEveryMs = job_.priorityEveryMs;
  options.machine.settleMs = job_.settleMs;
  options.machine.lockoutHits = job_.lockoutHits;
  options.stay = job_.stay;
  options.listName = job_.range ? "" : list.name;
  options.report = report_;
  HitLog* hits = hits_.get();
  options.hit = [hits](const stationlog::Hit& hit) { hits->Add(hit); };
  const std::string listName = list.name;
  // Runs later on the scan's thread, when Start's locals are gone, hence the copies. The scanner
  // counts channels from 0 among those it was given, which with a group need not be the whole
  // list, so places[index] gives the entry to lock out.
  options.lockedOut = [hits, fromLog, listName, places](size_t index) {
    if (fromLog && hits->log() != nullptr) hits->log()->SetLockout(listName, places[index], true);
  };
  report_(description_);
  stop_ = false;
  receiver_ = FeedReceiver(feed_, feedIntervalMs_, stop_);
  scanner_.reset(new Scanner(*receiver_, std::move(channels), priority, options));
  // Set before the thread starts: a scan that ended at once would otherwise have its false
  // overwritten by this true.
  running_ = true;
  if (!thread_.Start([this] {
        scanner_->Run(stop_);
        claim_.reset();  // a scan that ended by itself no longer holds the receiver
        // Cleared after the claim is released, so a host that sees the scan end by itself can
        // claim the receiver again.
        running_ = false;
        if (!stop_) report_("ended; the receiver is free for another job");
      })) {
    running_ = false;
    *why = "no thread could be started for the scan";
    *failure = Failure::Channels;
    return false;
  }
  return true;
}

void ScanRun::Stop() {
  // Makes a second Stop do nothing, such as the destructor's after the host's own.
  if (!thread_.Joinable()) return;
  stop_ = true;
  thread_.Join();
  // The scanner refers to the receiver, and its callbacks hold a plain pointer to the hit log, so
  // it goes first and the log last.
  scanner_.reset();
  receiver_.reset();
  claim_.reset();
  hits_.reset();
}

bool ScanRun::Running() const { return running_; }

std::string ScanRun::Status() const {
  // A scan that ended by itself keeps its scanner, and so its last status line, until Stop.
  return scanner_ ? scanner_->Status() : std::string("not running");
}

}  // namespace kvtscan
