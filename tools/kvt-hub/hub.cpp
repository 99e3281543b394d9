#include "tools/kvt-hub/hub.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/platform.h"
#include "tools/kvt-cat/cat_server.h"
#include "tools/kvt-follow/follow_job.h"
#include "tools/kvt-rigctld/rig_session.h"
#include "tools/kvt-web/web_server.h"

namespace kvthub {
namespace {

void NoUsage(std::FILE*) {}

// The listen address a bridge uses: its setting, or the standalone tool's default.
std::string ListenAddress(const BridgeSettings& bridge) {
  if (!bridge.listen.empty()) return bridge.listen;
  return bridge.allow.empty() || bridge.kind == BridgeKind::Web ? "127.0.0.1" : "0.0.0.0";
}

// Who holds `port`, where the system says: "; port 4532 is held by process 812 (rigctld.exe)".
std::string PortHolderText(uint16_t port) {
  const platform::PortHolder holder = platform::FindPortHolder(port);
  if (!holder.listening || holder.processId == 0) return std::string();
  return "; port " + std::to_string(port) + " is held by process " +
         std::to_string(holder.processId) +
         (holder.program.empty() ? std::string() : " (" + holder.program + ")");
}

// The last whole command (up to its ';') in what a CAT client sent.
std::string LastCatCommand(const char* bytes, int length) {
  const std::string text(bytes, static_cast<size_t>(length));
  const size_t end = text.rfind(';');
  if (end == std::string::npos) return std::string();
  const size_t start = text.rfind(';', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos || start == end ? 0 : start + 1,
                     end + 1 - (start == std::string::npos || start == end ? 0 : start + 1));
}

// A CAT client's connection that tells its server the latest command, for the status.
class NotedChannel : public kvtcat::SocketChannel {
 public:
  NotedChannel(platform::SocketHandle socket, kvtserver::SessionServer& server)
      : SocketChannel(socket), socket_(socket), server_(server) {}
  int Read(char* buffer, int length) override {
    const int n = SocketChannel::Read(buffer, length);
    if (n > 0) {
      const std::string command = LastCatCommand(buffer, n);
      if (!command.empty()) server_.NoteCommand(socket_, command);
    }
    return n;
  }

 private:
  platform::SocketHandle socket_;
  kvtserver::SessionServer& server_;
};

}  // namespace

class Hub::Bridge {
 public:
  virtual ~Bridge() = default;
  // Listens and serves on a thread of its own; false with the reason.
  virtual bool Start(std::string* why) = 0;
  // True when every client ended within the grace.
  virtual bool Stop() = 0;
  virtual std::vector<kvtserver::ClientInfo> Clients() = 0;
};

// kvt-rigctld's or kvt-cat's serving, with its limits.
class Hub::SessionBridge : public Hub::Bridge {
 public:
  SessionBridge(const BridgeSettings& bridge, const Settings& settings,
                kvtclient::ReceiverFeed& feed)
      : kind_(bridge.kind), readOnly_(bridge.readOnly), feed_(feed) {
    kvtserver::Options options;
    options.port = bridge.port;
    options.listen = ListenAddress(bridge);
    options.kvtHost = settings.kvtHost;
    options.kvtPort = settings.kvtPort;
    options.allow = bridge.allow;
    options.readOnly = bridge.readOnly;
    kvtserver::Limits limits = kind_ == BridgeKind::Rigctld ? rigctld::kLimits : kvtcat::kLimits;
    limits.stopGraceMs = kStopGraceMs;
    server_.reset(new kvtserver::SessionServer(ToolName(kind_), NoUsage, options, limits));
  }

  bool Start(std::string* why) override {
    const kvtserver::OpenError error = server_->Listen();
    if (error.status != 0) {
      *why = error.message;
      return false;
    }
    if (kind_ == BridgeKind::Cat) cat_.reset(new kvtcat::CatServer(feed_, readOnly_));
    thread_ = std::thread([this] {
      ended_ = server_->Serve([this](platform::SocketHandle client) { Serve(client); });
    });
    return true;
  }

  bool Stop() override {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    if (ended_ && cat_) cat_->Stop();
    return ended_;
  }

  std::vector<kvtserver::ClientInfo> Clients() override { return server_->Clients(); }

 private:
  void Serve(platform::SocketHandle client) {
    kvtserver::SessionServer& server = *server_;
    const auto stopping = [&server] { return server.Stopping(); };
    if (kind_ == BridgeKind::Rigctld) {
      rigctld::ServeClient(
          client, feed_, readOnly_, stopping,
          [&server, client](const std::string& line) { server.NoteCommand(client, line); });
    } else {
      NotedChannel channel(client, server);
      cat_->Converse(channel, stopping);
    }
  }

  const BridgeKind kind_;
  const bool readOnly_;
  kvtclient::ReceiverFeed& feed_;
  std::unique_ptr<kvtserver::SessionServer> server_;
  std::unique_ptr<kvtcat::CatServer> cat_;
  std::thread thread_;
  bool ended_ = true;  // written by the thread, read after joining it
};

// kvt-web's serving. Its clients are the browsers that asked something lately: HTTP has no
// lasting connection to show.
class Hub::WebBridge : public Hub::Bridge {
 public:
  WebBridge(const BridgeSettings& bridge, kvtclient::ReceiverFeed& feed) : feed_(feed) {
    for (const allowlist::Network& network : bridge.allow) policy_.Allow(network);
    for (const std::string& name : bridge.hostNames) policy_.AllowHostName(name);
    options_.listen = ListenAddress(bridge);
    options_.port = bridge.port;
    options_.onRequest = [this](const std::string& peer, const std::string& request) {
      Heard(peer, request);
    };
  }

  bool Start(std::string* why) override {
    server_.reset(new kvtweb::WebServer(feed_, policy_, options_));
    if (!server_->Bind()) {
      *why = "cannot listen on " + options_.listen + ":" + std::to_string(options_.port) +
             " (is the port in use?)";
      server_.reset();
      return false;
    }
    thread_ = std::thread([this] {
      server_->Serve();
      std::lock_guard<std::mutex> lock(servedMutex_);
      served_ = true;
      servedChanged_.notify_all();
    });
    return true;
  }

  // The server ends every connection at once where the system lets a stop wake a connection's
  // wait (Linux); elsewhere (Windows) a connection a client keeps open may hold it for the
  // library's time-outs, longer than kStopGraceMs: it is then not waited on, as a stuck client of
  // the other bridges is not, and the bridge is retired with its server.
  bool Stop() override {
    if (!server_) return true;
    server_->Stop();
    std::unique_lock<std::mutex> lock(servedMutex_);
    if (!servedChanged_.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                                 [this] { return served_; })) {
      thread_.detach();
      return false;
    }
    lock.unlock();
    thread_.join();
    server_.reset();
    return true;
  }

  std::vector<kvtserver::ClientInfo> Clients() override {
    std::vector<kvtserver::ClientInfo> clients;
    const std::time_t now = std::time(nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = seen_.begin(); entry != seen_.end();) {
      if (now - entry->second.last > kQuietSeconds) {
        entry = seen_.erase(entry);
      } else {
        clients.push_back(entry->second.info);
        ++entry;
      }
    }
    return clients;
  }

 private:
  // A browser that asked nothing for this long is no longer shown; an open page asks every few
  // seconds (its event stream's heartbeat is a request of its own only when it reconnects, so the
  // bound is the heartbeat's and more).
  static constexpr std::time_t kQuietSeconds = 60;
  // At most this many browsers are remembered: a flood of peers cannot grow the table.
  static constexpr size_t kMaxSeen = 256;

  struct Seen {
    kvtserver::ClientInfo info;
    std::time_t last;
  };

  void Heard(const std::string& peer, const std::string& request) {
    uint32_t address = 0;
    allowlist::ParseIPv4(peer, &address);
    const std::time_t now = std::time(nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = seen_.find(address);
    if (found == seen_.end()) {
      if (seen_.size() >= kMaxSeen) return;
      found = seen_.emplace(address, Seen{kvtserver::ClientInfo{address, now, ""}, now}).first;
    }
    found->second.info.lastCommand = request.substr(0, 80);
    found->second.last = now;
  }

  kvtclient::ReceiverFeed& feed_;
  kvtweb::AccessPolicy policy_;
  kvtweb::WebOptions options_;
  std::unique_ptr<kvtweb::WebServer> server_;
  std::thread thread_;
  std::mutex servedMutex_;  // served_
  std::condition_variable servedChanged_;
  bool served_ = false;  // the server's thread has ended
  std::mutex mutex_;
  std::map<uint32_t, Seen> seen_;
};

// The follower's reports: to the log, and the last one kept for the status. Shared with the
// follower's callback, so that a follower left to its thread at a stop never reaches a freed hub.
struct Hub::FollowReports {
  explicit FollowReports(HubLog& log) : log(log) {}
  void Say(const std::string& text) {
    log.Line("follow: " + text);
    std::lock_guard<std::mutex> lock(mutex);
    last = text;
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }

  HubLog& log;
  std::mutex mutex;
  std::string last;
};

// A follower's stop on a thread of its own, so that the hub's stop waits for it at most a bound,
// alongside the bridges'.
class Hub::FollowerStop {
 public:
  explicit FollowerStop(std::unique_ptr<kvtfollow::Follower> follower)
      : follower_(follower.release()), state_(std::make_shared<State>()) {
    kvtfollow::Follower* stopping = follower_;
    const std::shared_ptr<State> state = state_;
    thread_ = std::thread([stopping, state] {
      stopping->Stop();
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->ended.notify_all();
    });
  }
  // True when the follower ended by `deadline`; it is then freed. False leaves it, never freed, to
  // its thread, which ends with the step under way.
  bool Wait(std::chrono::steady_clock::time_point deadline) {
    bool done;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      done = state_->ended.wait_until(lock, deadline, [this] { return state_->done; });
    }
    if (!done) {
      thread_.detach();
      return false;
    }
    thread_.join();
    delete follower_;
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  kvtfollow::Follower* follower_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

Hub::Hub(const Settings& settings, HubLog& log)
    : settings_(settings), log_(log), reports_(std::make_shared<FollowReports>(log)) {
  followWanted_ = settings_.follow.enabled;
}

Hub::~Hub() {
  Stop();
  if (retired_.empty() && !followerLeft_) return;
  // A client's thread still stuck in the system may yet touch its bridge and the feed: both stay.
  for (std::unique_ptr<Bridge>& bridge : retired_) bridge.release();
  watch_.release();
  feed_.release();
}

int Hub::Start() {
  for (const std::string& fatal : settings_.fatal) log_.Line(fatal);
  if (!settings_.fatal.empty()) {
    // Every mistake at once, so that one edit can mend them all.
    for (const BridgeKind kind : kBridgeKinds)
      for (const std::string& problem : settings_.Bridge(kind).problems) log_.Line(problem);
    for (const std::string& problem : settings_.follow.problems) log_.Line(problem);
    feedProblem_ = settings_.fatal.front();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const BridgeKind kind : kBridgeKinds)
        if (settings_.Bridge(kind).enabled) problems_[kind] = settings_.fatal.front();
    }
    if (settings_.follow.enabled) StartFollow();  // says why it cannot
    return 0;
  }
  if (!platform::ResolveIPv4(settings_.kvtHost, &kvtAddress_)) {
    const std::string why = "KVTBridge " + settings_.kvtHost + ": cannot resolve it";
    log_.Line(why);
    feedProblem_ = why;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const BridgeKind kind : kBridgeKinds)
        if (settings_.Bridge(kind).enabled) problems_[kind] = why;
    }
    if (settings_.follow.enabled) StartFollow();
    return 0;
  }
  kvtclient::FeedOptions options = kvtclient::BridgeFeedOptions(kvtAddress_, settings_.kvtPort,
                                                                kKvtTimeoutMs, kKvtConnectBudgetMs);
  options.historySeconds = kvtweb::kHistorySeconds;
  HubLog& log = log_;
  const std::string where = settings_.kvtHost + ":" + std::to_string(settings_.kvtPort);
  options.onConnection = [&log, where](bool connected) {
    log.Line(connected ? "KVTBridge at " + where + " answers"
                       : "KVTBridge at " + where + " does not answer");
  };
  feed_.reset(new kvtclient::ReceiverFeed(options));
  feed_->Start();
  // The status follows the receiver all the time (the icon shows at a glance whether it answers),
  // as an open page does.
  watch_.reset(new kvtclient::ReceiverFeed::Watch(*feed_));
  int running = 0;
  for (const BridgeKind kind : kBridgeKinds) {
    const BridgeSettings& bridge = settings_.Bridge(kind);
    if (!bridge.enabled) continue;
    if (!bridge.problems.empty()) {
      for (const std::string& problem : bridge.problems) log_.Line(problem);
      log_.Line(std::string(SectionName(kind)) + " bridge not started: its settings are wrong");
      std::lock_guard<std::mutex> lock(mutex_);
      problems_[kind] = bridge.problems.front();
      continue;
    }
    if (StartBridge(kind)) ++running;
  }
  if (settings_.follow.enabled) StartFollow();
  return running;
}

bool Hub::StartFollow() {
  std::lock_guard<std::mutex> control(followControl_);
  {
    std::lock_guard<std::mutex> lock(followMutex_);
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
    for (size_t i = 1; i < follow.problems.size(); ++i) log_.Line(follow.problems[i]);
    why = follow.problems.front();
  } else if (follow.job.source == kvtfollow::SourceKind::None) {
    why = "the settings name no transceiver: [follow] source = rigctld HOST:PORT, flrig or udp";
  }
  std::unique_ptr<kvtfollow::Follower> follower;
  if (why.empty()) {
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
  std::lock_guard<std::mutex> lock(followMutex_);
  follower_ = std::move(follower);
  return true;
}

void Hub::StopFollow() {
  std::lock_guard<std::mutex> control(followControl_);
  std::unique_ptr<kvtfollow::Follower> follower;
  {
    std::lock_guard<std::mutex> lock(followMutex_);
    followWanted_ = false;
    follower = std::move(follower_);
  }
  if (!follower) return;
  FollowerStop stop(std::move(follower));
  if (stop.Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs))) {
    reports_->Say("stopped");
  } else {
    followerLeft_ = true;
    reports_->Say("stopped; the step it was in did not end in time and is left to end by itself");
  }
}

bool Hub::StartBridge(BridgeKind kind) {
  if (!feed_) return false;
  const BridgeSettings& bridge = settings_.Bridge(kind);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bridges_.count(kind) != 0) return true;
  }
  std::unique_ptr<Bridge> started;
  if (kind == BridgeKind::Web) {
    started.reset(new WebBridge(bridge, *feed_));
  } else {
    started.reset(new SessionBridge(bridge, settings_, *feed_));
  }
  std::string why;
  const bool ok = bridge.problems.empty() && started->Start(&why);
  if (!bridge.problems.empty()) why = bridge.problems.front();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok) {
    if (why.find("cannot listen") != std::string::npos) why += PortHolderText(bridge.port);
    problems_[kind] = why;
    log_.Line(std::string(SectionName(kind)) + " bridge: " + why);
    return false;
  }
  problems_.erase(kind);
  bridges_[kind] = std::move(started);
  log_.Line(std::string(SectionName(kind)) + " bridge listening on " + ListenAddress(bridge) + ":" +
            std::to_string(bridge.port) +
            (bridge.allow.empty() ? "" : "; admitting " + allowlist::NetworksText(bridge.allow)) +
            (bridge.readOnly ? "; read-only" : ""));
  return true;
}

void Hub::StopBridge(BridgeKind kind) {
  std::unique_ptr<Bridge> bridge;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = bridges_.find(kind);
    if (found == bridges_.end()) return;
    bridge = std::move(found->second);
    bridges_.erase(found);
  }
  const bool ended = bridge->Stop();
  log_.Line(std::string(SectionName(kind)) + " bridge stopped" +
            (ended ? "" : "; a client did not end in time"));
  if (!ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.push_back(std::move(bridge));
  }
}

bool Hub::Stop() {
  std::lock_guard<std::mutex> control(followControl_);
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
  std::vector<std::thread> stopping;
  std::vector<char> ended(running.size(), 1);
  size_t index = 0;
  for (auto& entry : running) {
    Bridge* bridge = entry.second.get();
    char* result = &ended[index++];
    stopping.emplace_back([bridge, result] { *result = bridge->Stop() ? 1 : 0; });
  }
  for (std::thread& thread : stopping) thread.join();
  bool all = true;
  index = 0;
  for (auto& entry : running) {
    if (ended[index++] != 0) continue;
    all = false;
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.push_back(std::move(entry.second));
  }
  if (!running.empty()) log_.Line(all ? "every bridge stopped" : "a client did not end in time");
  if (following) {
    if (following->Wait(deadline)) {
      reports_->Say("stopped");
    } else {
      all = false;
      followerLeft_ = true;
      reports_->Say("the step it was in did not end in time");
    }
  }
  // A stuck client's wait on KVTBridge ends at once once the feed has stopped.
  if (feed_) {
    watch_.reset();
    feed_->Stop();
  }
  return all;
}

HubStatus Hub::Status() {
  HubStatus status;
  if (feed_) status.receiver = feed_->State();
  std::lock_guard<std::mutex> lock(mutex_);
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
  if (status.health == Health::Well && feed_ && !status.receiver.connected)
    status.health = Health::ReceiverUnreachable;
  return status;
}

}  // namespace kvthub
