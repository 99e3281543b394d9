/*
 * Runs the bridges, the follower and the scan on one shared receiver feed. Start resolves the
 * receiver's host, starts the feed and then what the settings enable; Stop ends the scan first and
 * the feed last; Apply restarts what a reload plan names. mutex_ guards the bridges, their
 * problems and changes to the settings, while followMutex_ and scanMutex_ guard the two job
 * pointers. followControl_ and scanControl_ are held for a whole start or stop, so that two of the
 * same job cannot overlap. Bridges that do not end in time are kept, together with the feed they
 * use.
 */
#include "tools/kvt-hub/hub.h"

#include <chrono>
#include <thread>

#include "allowlist/allowlist.h"
#include "platform/network.h"
#include "platform/port_holder.h"
#include "tools/kvt-follow/follow_job.h"
#include "tools/kvt-hub/hub_session_bridge.h"
#include "tools/kvt-hub/hub_web_bridge.h"
#include "tools/kvt-web/web_server.h"

namespace kvthub {
namespace {

// Who holds `port`, where the system says: "; port 4532 is held by process 812 (rigctld.exe)".
std::string PortHolderText(uint16_t port) {
  const platform::PortHolder holder = platform::FindPortHolder(port);
  // A process id of 0 is taken as an unknown holder, and the message then gets no addition.
  if (!holder.listening || holder.processId == 0) return std::string();
  return "; port " + std::to_string(port) + " is held by process " +
         std::to_string(holder.processId) +
         (holder.program.empty() ? std::string() : " (" + holder.program + ")");
}

}  // namespace

Hub::Hub(const Settings& settings, HubLog& log)
    : log_(log),
      settings_(settings),
      reports_(std::make_shared<FollowReports>(log)),
      scanReports_(std::make_shared<FollowReports>(log, "scan: ")) {
  followWanted_ = settings_.follow.enabled;
  scanWanted_ = settings_.scan.enabled;
}

Hub::~Hub() {
  Stop();
  if (retired_.empty() && !followerLeft_) return;
  // A client's thread still stuck in the system may yet touch its bridge and the feed: both stay.
  for (std::unique_ptr<Bridge>& bridge : retired_) bridge.release();
  // release() gives up the pointers without deleting, so these objects last until the process
  // ends. The members' own destructors would free them under a running thread.
  for (std::unique_ptr<kvtclient::ReceiverFeed>& feed : oldFeeds_) feed.release();
  watch_.release();
  feed_.release();
}

// Returns the number of bridges started. The follower and the scan do not count; their failures
// show in their own reports.
int Hub::Start() {
  // A reason left from an earlier Start would make StartFollow and StartScan refuse although the
  // feed now exists.
  feedProblem_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(followMutex_);
    followWanted_ = settings_.follow.enabled;
  }
  for (const std::string& fatal : settings_.fatal) log_.Line(fatal);
  if (!settings_.fatal.empty()) {
    // Every mistake at once, so that one edit can mend them all.
    for (const BridgeKind kind : kBridgeKinds)
      for (const std::string& problem : settings_.Bridge(kind).problems) log_.Line(problem);
    for (const std::string& problem : settings_.follow.problems) log_.Line(problem);
    for (const std::string& problem : settings_.scan.problems) log_.Line(problem);
    return StartWithoutFeed(settings_.fatal.front());
  }
  uint32_t kvtAddress = 0;
  const bool resolved = platform::ResolveIPv4(settings_.kvtHost, &kvtAddress);
  {
    // Kept because StartFollow and StartScan identify the receiver by this address.
    std::lock_guard<std::mutex> lock(mutex_);
    kvtAddress_ = kvtAddress;
  }
  if (!resolved) {
    const std::string why = "KVTBridge " + settings_.kvtHost + ": cannot resolve it";
    log_.Line(why);
    return StartWithoutFeed(why);
  }
  kvtclient::FeedOptions options = kvtclient::BridgeFeedOptions(kvtAddress, settings_.kvtPort,
                                                                kKvtTimeoutMs, kKvtConnectBudgetMs);
  options.historySeconds = kvtweb::kHistorySeconds;
  // The feed's callbacks capture the log and a copy of the address text, not `this`: the
  // destructor may leave a feed behind that outlives the hub and the locals of Start. The HubLog
  // has to outlive such a feed.
  HubLog& log = log_;
  const std::string where = settings_.kvtHost + ":" + std::to_string(settings_.kvtPort);
  options.onConnection = [&log, where](bool connected) {
    log.Line(connected ? "KVTBridge at " + where + " answers"
                       : "KVTBridge at " + where + " does not answer");
  };
  options.onLost = [&log, where](const std::string& why) {
    log.Line("KVTBridge at " + where + ": " + why);
  };
  {
    // Built outside the lock and put in place under it, since Status reads feed_ under mutex_.
    std::unique_ptr<kvtclient::ReceiverFeed> feed(new kvtclient::ReceiverFeed(options));
    std::lock_guard<std::mutex> lock(mutex_);
    feed_ = std::move(feed);
  }
  feed_->Start();
  // The status follows the receiver all the time (the icon shows at a glance whether it answers),
  // as an open page does.
  watch_.reset(new kvtclient::ReceiverFeed::Watch(*feed_));
  int running = 0;
  for (const BridgeKind kind : kBridgeKinds)
    if (settings_.Bridge(kind).enabled && StartEnabled(kind)) ++running;
  if (settings_.follow.enabled) StartFollow();
  if (settings_.scan.enabled) StartScan();
  return running;
}

// Logs each problem but keeps the first for Status, which has room for one per bridge.
bool Hub::StartEnabled(BridgeKind kind) {
  const BridgeSettings& bridge = settings_.Bridge(kind);
  if (bridge.problems.empty()) return StartBridge(kind);
  for (const std::string& problem : bridge.problems) log_.Line(problem);
  log_.Line(std::string(SectionName(kind)) + " bridge not started: its settings are wrong");
  std::lock_guard<std::mutex> lock(mutex_);
  problems_[kind] = bridge.problems.front();
  return false;
}

ReloadPlan Hub::Apply(const Settings& next) {
  // Compared while settings_ still holds the old values; they are replaced further down, once the
  // parts concerned have stopped.
  ReloadPlan plan = PlanReload(settings_, next);
  // Without a feed nothing runs: every change is a new start (a name that did not resolve may now).
  if (!feed_ && !plan.Empty()) plan.everything = true;
  log_.Line("settings read again: " + PlanText(plan));
  if (plan.everything) {
    Stop();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      settings_ = next;
      // A stuck client's or follower's thread may still read the old feed: it is then kept.
      if (feed_ && (!retired_.empty() || followerLeft_)) oldFeeds_.push_back(std::move(feed_));
      // Start makes a feed only if the host resolves. With the old one gone, a null feed_ tells
      // the next Apply that nothing runs, so that correcting a mistyped host leads to a full
      // start.
      feed_.reset();
    }
    Start();
    return plan;
  }
  for (const BridgeKind kind : plan.bridges) {
    // Stopped before the new settings go in: StartBridge returns at once for a kind still in
    // bridges_, and a changed allow list, for example, would not take effect.
    StopBridge(kind);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      settings_.Bridge(kind) = next.Bridge(kind);
      // Otherwise a bridge now switched off would go on showing its old problem and keep the
      // health at BridgeFailed.
      problems_.erase(kind);
    }
    if (next.Bridge(kind).enabled) {
      StartEnabled(kind);
    } else {
      log_.Line(std::string(SectionName(kind)) + " bridge: off in the settings");
    }
  }
  if (plan.follow) {
    StopFollow();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      settings_.follow = next.follow;
    }
    if (next.follow.enabled) {
      StartFollow();
    } else {
      reports_->Say("off in the settings");
    }
  }
  return plan;
}

Settings Hub::CurrentSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

int Hub::StartWithoutFeed(const std::string& why) {
  // Set before the calls below, because StartFollow and StartScan look at it first and give it as
  // their reason instead of using the feed.
  feedProblem_ = why;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const BridgeKind kind : kBridgeKinds)
      if (settings_.Bridge(kind).enabled) problems_[kind] = why;
  }
  if (settings_.follow.enabled) StartFollow();  // says why it cannot
  if (settings_.scan.enabled) StartScan();
  return 0;
}

bool Hub::StartFollow() {
  // Held to the end, through the opening of the transceiver, while followMutex_ is taken for
  // moments so that Status need not wait for a slow start. followControl_ comes first wherever
  // both are held.
  std::lock_guard<std::mutex> control(followControl_);
  {
    std::lock_guard<std::mutex> lock(followMutex_);
    // Set even if the start then fails, so that Status shows the job as enabled but not running.
    followWanted_ = true;
    if (follower_) return true;
  }
  const FollowSettings& follow = settings_.follow;
  std::string why;
  if (!feedProblem_.empty()) {
    why = feedProblem_;
  } else if (!feed_) {
    why = "the hub has not started";
  } else if (!follow.problems.empty()) {
    // Starts at 1 because the first problem becomes `why` and is reported with "not started"
    // below.
    for (size_t i = 1; i < follow.problems.size(); ++i) log_.Line(follow.problems[i]);
    why = follow.problems.front();
  } else if (follow.job.source == kvtfollow::SourceKind::None) {
    why = "the settings name no transceiver: [follow] source = rigctld HOST:PORT, flrig or udp";
  }
  // One job steers the receiver at a time: a scan (here or in a kvt-scan of its own) holds it.
  std::unique_ptr<kvtclient::ReceiverClaim> claim;
  // The claim stays in this local until the follower runs, so a failure further down destroys it
  // on return. Held refuses the start; Unchecked is reported and the start goes on.
  if (why.empty()) {
    kvtclient::ReceiverClaim::Outcome outcome;
    std::string holder;
    claim = kvtclient::ReceiverClaim::Take(
        kvtAddress_, settings_.kvtPort, "kvt-hub: following " + kvtfollow::SourceText(follow.job),
        "", &outcome, &holder);
    if (outcome == kvtclient::ReceiverClaim::Outcome::Held) {
      why = "the receiver at " + kvtclient::AddressText(kvtAddress_, settings_.kvtPort) +
            " is held by " + holder;
    } else if (outcome == kvtclient::ReceiverClaim::Outcome::Unchecked) {
      reports_->Say(holder);
    }
  }
  std::unique_ptr<kvtfollow::Follower> follower;
  if (why.empty()) {
    // The callback holds its own shared pointer, so the reports object lives as long as a follower
    // that still uses it, even past the hub.
    const std::shared_ptr<FollowReports> reports = reports_;
    const auto report = [reports](const std::string& text) { reports->Say(text); };
    kvtfollow::OpenFailure failure;
    std::unique_ptr<kvtfollow::Transceiver> transceiver =
        kvtfollow::OpenTransceiver(follow.job, report, &why, &failure);
    if (transceiver) {
      follower.reset(new kvtfollow::Follower(*feed_, std::move(transceiver),
                                             kvtfollow::JobOptions(follow.job, report)));
      if (!follower->Start(&why)) follower.reset();
    } else {
      why = kvtfollow::SourceText(follow.job) + ": " + why;
    }
  }
  if (!follower) {
    reports_->Say("not started: " + why);
    return false;
  }
  reports_->Say(
      kvtfollow::JobText(follow.job, settings_.kvtHost + ":" + std::to_string(settings_.kvtPort)));
  // Put in place only after a successful Start, so a follower_ that is not null is one that was
  // started.
  std::lock_guard<std::mutex> lock(followMutex_);
  follower_ = std::move(follower);
  followClaim_ = std::move(claim);
  return true;
}

void Hub::StopFollow() {
  std::lock_guard<std::mutex> control(followControl_);
  std::unique_ptr<kvtfollow::Follower> follower;
  {
    std::lock_guard<std::mutex> lock(followMutex_);
    followWanted_ = false;
    // Taken out under the lock and waited for outside it; otherwise Status would block for up to
    // kStopGraceMs.
    follower = std::move(follower_);
  }
  if (!follower) return;
  FollowerStop stop(std::move(follower));
  if (stop.Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs))) {
    reports_->Say("stopped");
  } else {
    // Makes Apply and the destructor keep the feed, which the unfinished step may still use.
    followerLeft_ = true;
    reports_->Say("stopped; the step it was in did not end in time and is left to end by itself");
  }
  // The claim is held through the wait and dropped after it, whichever way the wait ended.
  std::lock_guard<std::mutex> lock(followMutex_);
  followClaim_.reset();
}

bool Hub::StartBridge(BridgeKind kind) {
  if (!feed_) return false;
  const BridgeSettings& bridge = settings_.Bridge(kind);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bridges_.count(kind) != 0) return true;
  }
  // Built and started without mutex_, so Status stays responsive meanwhile. A bridge that fails to
  // start is not entered in bridges_ and is destroyed on return.
  std::unique_ptr<Bridge> started;
  if (kind == BridgeKind::Web) {
    started.reset(new WebBridge(bridge, *feed_));
  } else {
    started.reset(new SessionBridge(bridge, settings_, *feed_, log_));
  }
  StartResult result;
  if (!bridge.problems.empty()) {
    result = {StartFailure::Refused, bridge.problems.front()};
  } else {
    result = started->Start();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (result.failure != StartFailure::None) {
    std::string why = result.why;
    // The holder is looked up for this failure alone; for others it would point at a process that
    // has nothing to do with them.
    if (result.failure == StartFailure::PortUnavailable) why += PortHolderText(bridge.port);
    problems_[kind] = why;
    log_.Line(std::string(SectionName(kind)) + " bridge: " + why);
    return false;
  }
  problems_.erase(kind);
  bridges_[kind] = std::move(started);
  log_.Line(std::string(SectionName(kind)) + " bridge listening on " + ListenAddress(bridge) + ":" +
            std::to_string(bridge.port) +
            (bridge.allow.empty() ? "" : "; admitting " + allowlist::NetworksText(bridge.allow)) +
            (bridge.readOnly ? "; read-only" : "") +
            (bridge.serial.empty() ? "" : "; serial port " + bridge.serial));
  return true;
}

void Hub::StopBridge(BridgeKind kind) {
  std::unique_ptr<Bridge> bridge;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = bridges_.find(kind);
    if (found == bridges_.end()) return;
    // Leaves the map before it is stopped, so Status already shows it as not running while Stop
    // waits for clients outside the lock.
    bridge = std::move(found->second);
    bridges_.erase(found);
  }
  const bool ended = bridge->Stop();
  log_.Line(std::string(SectionName(kind)) + " bridge stopped" +
            (ended ? "" : "; a client did not end in time"));
  if (!ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Letting the pointer go here would destroy the bridge under its client's thread. A non-empty
    // retired_ also tells Apply and the destructor to keep the feed.
    retired_.push_back(std::move(bridge));
  }
}

bool Hub::StartScan() {
  std::lock_guard<std::mutex> control(scanControl_);
  {
    std::lock_guard<std::mutex> lock(scanMutex_);
    scanWanted_ = true;
    // A scan can end by itself and still sit in scan_, so the pointer alone does not mean that one
    // is running.
    if (scan_ && scan_->Running()) return true;
  }
  const ScanSettings& scan = settings_.scan;
  std::string why;
  if (!feedProblem_.empty()) {
    why = feedProblem_;
  } else if (!scan.problems.empty()) {
    for (size_t i = 1; i < scan.problems.size(); ++i) log_.Line(scan.problems[i]);
    why = scan.problems.front();
  } else if (!kvtscan::CheckJob(scan.job, &why)) {
    // CheckJob's general text for an empty job is replaced by one that names the settings to fill
    // in; its other reasons just get the section in front.
    why = why == kvtscan::kNothingToScan ? "the settings name nothing to scan: [scan] list = FILE "
                                           "or NAME, or range = START:STOP:STEP"
                                         : "[scan] " + why;
  }
  std::unique_ptr<kvtscan::ScanRun> run;
  if (why.empty()) {
    const std::shared_ptr<FollowReports> reports = scanReports_;
    run.reset(new kvtscan::ScanRun(*feed_, kvtclient::FeedOptions{}.intervalMs, kvtAddress_,
                                   settings_.kvtPort, scan.job,
                                   [reports](const std::string& text) { reports->Say(text); }));
    kvtscan::ScanRun::Failure failure;
    if (!run->Start(&why, &failure)) run.reset();
  }
  if (!run) {
    scanReports_->Say("not started: " + why);
    return false;
  }
  std::unique_ptr<kvtscan::ScanRun> ended;  // one that ended by itself, stopped outside the lock
  {
    std::lock_guard<std::mutex> lock(scanMutex_);
    // The previous run gives way only once the new one has started. After a failed start it stays
    // in scan_, where Status asks Running() before showing its text.
    ended = std::move(scan_);
    scan_ = std::move(run);
  }
  return true;
}

void Hub::StopScan() {
  std::lock_guard<std::mutex> control(scanControl_);
  std::unique_ptr<kvtscan::ScanRun> run;
  {
    std::lock_guard<std::mutex> lock(scanMutex_);
    scanWanted_ = false;
    run = std::move(scan_);
  }
  if (!run) return;
  run->Stop();
  scanReports_->Say("stopped");
}

// False when a bridge or the follower did not end in time. followWanted_ and scanWanted_ are left
// as they are, unlike in StopFollow and StopScan, so Status goes on showing the jobs as enabled.
bool Hub::Stop() {
  // The scan first, while the feed still carries its return to where it found the receiver.
  {
    std::lock_guard<std::mutex> control(scanControl_);
    std::unique_ptr<kvtscan::ScanRun> run;
    {
      std::lock_guard<std::mutex> lock(scanMutex_);
      run = std::move(scan_);
    }
    if (run) {
      run->Stop();
      scanReports_->Say("stopped");
    }
  }
  // Held until the feed has stopped, so that StartFollow on another thread cannot put a new
  // follower on a feed that is going away.
  std::lock_guard<std::mutex> control(followControl_);
  // Fixed before the bridges are stopped, so the follower's grace runs alongside theirs: if it
  // were 3 s and the bridges took 2 s, 1 s would be left for the follower.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
  // The follower is told first: its step ends while the bridges' clients do.
  std::unique_ptr<FollowerStop> following;
  {
    std::lock_guard<std::mutex> lock(followMutex_);
    if (follower_) following.reset(new FollowerStop(std::move(follower_)));
  }
  std::map<BridgeKind, std::unique_ptr<Bridge>> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running.swap(bridges_);
  }
  // Every bridge is told first and then waited for, so that the stop takes the longest bridge's
  // time, not their sum.
  std::vector<platform::Thread> stopping(running.size());
  // One char per bridge, as each thread writes its own element through a pointer. A vector<bool>
  // packs bits: it has no such pointers, and neighbouring writes would race. The size is fixed
  // beforehand so the pointers stay valid.
  std::vector<char> ended(running.size(), 1);
  size_t index = 0;
  for (auto& entry : running) {
    Bridge* bridge = entry.second.get();
    char* result = &ended[index];
    const auto stop = [bridge, result] { *result = bridge->Stop() ? 1 : 0; };
    if (!stopping[index++].Start(stop)) stop();  // no thread to be had: this one is waited for here
  }
  // The results in `ended` may be read only after this.
  for (platform::Thread& thread : stopping) thread.Join();
  bool all = true;
  index = 0;
  for (auto& entry : running) {
    // `running` has not changed since the first loop and a map keeps its order, so the index meets
    // the same bridge again.
    if (ended[index++] != 0) continue;
    all = false;
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.push_back(std::move(entry.second));
  }
  if (!running.empty()) log_.Line(all ? "every bridge stopped" : "a client did not end in time");
  if (following) {
    // followClaim_ is given up here only if the follower ended; after a timeout it stays held.
    if (following->Wait(deadline)) {
      std::lock_guard<std::mutex> lock(followMutex_);
      followClaim_.reset();
      reports_->Say("stopped");
    } else {
      all = false;
      followerLeft_ = true;
      reports_->Say("the step it was in did not end in time");
    }
  }
  // A stuck client's wait on KVTBridge ends at once once the feed has stopped.
  if (feed_) {
    // The watch refers to the feed and goes first. The feed is stopped but not destroyed, so
    // Status and a leftover thread can still reach it.
    watch_.reset();
    feed_->Stop();
  }
  return all;
}

HubStatus Hub::Status() {
  HubStatus status;
  // Held throughout, with followMutex_ and scanMutex_ taken inside it. Code that holds either of
  // those must therefore not take mutex_, or the two could deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  if (feed_) status.receiver = feed_->State();
  for (const BridgeKind kind : kBridgeKinds) {
    BridgeStatus bridge;
    bridge.kind = kind;
    const BridgeSettings& settings = settings_.Bridge(kind);
    bridge.address = ListenAddress(settings) + ":" + std::to_string(settings.port);
    const auto running = bridges_.find(kind);
    bridge.running = running != bridges_.end();
    if (bridge.running) bridge.clients = running->second->Clients();
    const auto problem = problems_.find(kind);
    if (problem != problems_.end()) {
      bridge.problem = problem->second;
      // One failed bridge is enough, and it outranks an unreachable receiver, which is considered
      // at the end only if the health is still Well.
      status.health = Health::BridgeFailed;
    }
    status.bridges.push_back(bridge);
  }
  {
    std::lock_guard<std::mutex> follow(followMutex_);
    status.follow.enabled = followWanted_;
    status.follow.running = follower_ != nullptr;
  }
  status.follow.source = kvtfollow::SourceText(settings_.follow.job);
  status.follow.last = reports_->Last();
  {
    std::lock_guard<std::mutex> scan(scanMutex_);
    status.scan.enabled = scanWanted_;
    status.scan.running = scan_ && scan_->Running();
    // A running scan describes itself; otherwise `last` stays empty here and is filled below with
    // the last message reported.
    if (scan_ && status.scan.running) status.scan.last = scan_->Status();
  }
  const kvtscan::ScanJob& job = settings_.scan.job;
  status.scan.what =
      job.range ? "the range " + kvtscan::HzText(job.startHz) + " to " + kvtscan::HzText(job.stopHz)
      : job.list.empty() ? std::string()
                         : "the list " + job.list;
  if (status.scan.last.empty()) status.scan.last = scanReports_->Last();
  if (status.health == Health::Well && feed_ && !status.receiver.connected)
    status.health = Health::ReceiverUnreachable;
  return status;
}

}  // namespace kvthub
