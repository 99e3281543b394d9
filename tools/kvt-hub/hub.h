// kvt-hub's bridges over one receiver feed: the rigctld protocol, Kenwood CAT and the web page,
// each with the protocol, options and limits of its standalone tool (kvt-rigctld, kvt-cat,
// kvt-web), all reading and setting through one kvtclient::ReceiverFeed, so that KVTBridge sees one
// client however many programs the desk serves.
//
// It also hosts kvt-follow's job over the same feed (the [follow] settings): a follower on a thread
// of its own, whose reports go to the log, each trouble once until it clears.
//
// The bridges themselves are in hub_session_bridge.h (rigctld, CAT) and hub_web_bridge.h, the
// follower's host in hub_follower_host.h; this is what starts, stops and shows them.
//
// Threading: every member may be called from any thread; each running bridge serves on a thread
// of its own. Start, Apply, StartBridge, StopBridge, StartFollow, StopFollow and Stop are not to be
// called at once (one thread drives the hub: the icon's, or the program's main thread).
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/kvt-client/receiver_claim.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-follow/follower.h"
#include "tools/kvt-hub/hub_bridge.h"
#include "tools/kvt-hub/hub_follower_host.h"
#include "tools/kvt-hub/hub_log.h"
#include "tools/kvt-hub/hub_reload.h"
#include "tools/kvt-hub/hub_settings.h"
#include "tools/kvt-scan/scan_run.h"
#include "tools/kvt-server/session_server.h"

namespace kvthub {

// The one feed's time-outs: the CAT bridge's, the strictest of the three (a CAT program asks again
// after a few hundred milliseconds); the rigctld and web bridges wait longer by themselves.
constexpr uint32_t kKvtTimeoutMs = 1000;
constexpr uint32_t kKvtConnectBudgetMs = 1500;

struct BridgeStatus {
  BridgeKind kind = BridgeKind::Rigctld;
  std::string address;  // "127.0.0.1:4532"
  bool running = false;
  std::string problem;  // why it is not running when it should; empty otherwise
  std::vector<kvtserver::ClientInfo> clients;
};

enum class Health {
  Well,                 // every bridge asked for runs, and KVTBridge answers
  ReceiverUnreachable,  // KVTBridge does not answer
  BridgeFailed,         // a bridge asked for could not start
};

struct FollowStatus {
  bool enabled = false;  // asked for: by the settings, or by the menu since
  bool running = false;
  std::string source;  // "rigctld at 127.0.0.1:4534"; empty when the settings name none
  std::string last;    // the follower's last report, or why it cannot start
};

struct ScanStatus {
  bool enabled = false;  // asked for: by the settings, or by the menu since
  bool running = false;
  std::string what;  // "the list nets", "the range 7000000 Hz to ..."; empty when none is set
  std::string last;  // the scan's last report (a hit, its end), or why it cannot start
};

struct HubStatus {
  kvtclient::ReceiverState receiver;
  std::vector<BridgeStatus> bridges;  // in kBridgeKinds' order
  FollowStatus follow;
  ScanStatus scan;
  Health health = Health::Well;
};

class Hub {
 public:
  Hub(const Settings& settings, HubLog& log);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the feed, every enabled bridge whose settings are good, and the follower when it is
  // enabled; each one that cannot start is logged with the reason. The number of bridges running.
  int Start();
  // Starts or stops one bridge (the menu); Start must have run. False, with the reason logged,
  // when it cannot start.
  bool StartBridge(BridgeKind kind);
  void StopBridge(BridgeKind kind);
  // Starts or stops the follower (the menu); Start must have run. False, with the reason logged and
  // in the status, when it cannot start (its settings are wrong, its UDP port is held).
  bool StartFollow();
  void StopFollow();
  // Starts or stops the scan (the menu); Start must have run. False, with the reason logged and in
  // the status, when it cannot start (its settings are wrong, its list cannot be read, another job
  // holds the receiver). A stop puts the receiver back where the scan found it.
  bool StartScan();
  void StopScan();
  // Stops every bridge and the follower and closes every client, then the feed. True when every
  // client and the follower ended within kStopGraceMs; false leaves a thread stuck in the system,
  // which only the end of the process ends.
  bool Stop();
  // New settings over the running ones (the file read again), with the start's rules: only the
  // bridges whose settings changed stop and start again as the file now says, enabled or not, so
  // that the clients of the others stay connected; one whose settings did not change keeps its
  // state, a start or stop from the menu included; the follower restarts only when [follow]
  // changed. A new KVTBridge address, or a mistake that stops every bridge coming or going,
  // restarts everything. Each step is logged. Start must have run.
  ReloadPlan Apply(const Settings& next);

  HubStatus Status();
  Settings CurrentSettings();

 private:
  // The feed cannot start (`why`): every bridge asked for and the follower say so. Returns 0, the
  // bridges running.
  int StartWithoutFeed(const std::string& why);
  // Starts an enabled bridge, or says why its settings keep it stopped. True when it runs.
  bool StartEnabled(BridgeKind kind);

  HubLog& log_;  // constant after construction, as is reports_
  // Written by Start and Apply on the thread that drives the hub, under mutex_; read there, and
  // under mutex_ elsewhere: settings_, feed_.
  Settings settings_;
  uint32_t kvtAddress_ = 0;  // settings_.kvtHost resolved by Start, guarded as settings_ is
  // Made by Start; the watch lives until Stop, the feed until the next Start (Apply), or kept in
  // oldFeeds_ when a stuck client or follower may still use it.
  std::unique_ptr<kvtclient::ReceiverFeed> feed_;
  std::unique_ptr<kvtclient::ReceiverFeed::Watch> watch_;
  std::vector<std::unique_ptr<kvtclient::ReceiverFeed>> oldFeeds_;
  std::mutex mutex_;  // bridges_, problems_, retired_, settings_ and feed_ as above
  std::map<BridgeKind, std::unique_ptr<Bridge>> bridges_;
  std::map<BridgeKind, std::string> problems_;
  // Bridges whose clients did not all end at a stop: kept, never freed, so that a stuck client's
  // thread never touches freed memory.
  std::vector<std::unique_ptr<Bridge>> retired_;
  // Why the feed did not start (the follower's reason too); empty once it did. Written and read by
  // the thread that drives the hub.
  std::string feedProblem_;

  std::mutex followControl_;  // one start or stop of the follower at a time; followerLeft_
  const std::shared_ptr<FollowReports> reports_;  // the log, and the last report for the status
  std::mutex followMutex_;                        // follower_, followClaim_, followWanted_
  std::unique_ptr<kvtfollow::Follower> follower_;
  std::unique_ptr<kvtclient::ReceiverClaim> followClaim_;  // the receiver's, while it follows
  bool followWanted_ = false;
  // A follower whose step did not end at a stop was left to its thread: the feed stays.
  bool followerLeft_ = false;

  std::mutex scanControl_;  // one start or stop of the scan at a time
  const std::shared_ptr<FollowReports> scanReports_;
  std::mutex scanMutex_;  // scan_, scanWanted_
  std::unique_ptr<kvtscan::ScanRun> scan_;
  bool scanWanted_ = false;
};

}  // namespace kvthub
