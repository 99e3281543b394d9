// kvt-web's HTTP side: the page, the receiver's state as JSON, a stream of its changes (server-sent
// events), the sets, and the memories and scan view (memories_api.h), each request checked against
// the access policy first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-web/access_policy.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kvtweb {

class ConnectionServer;
class MemoriesApi;
class ScanControl;

using kvtclient::LevelSample;
using kvtclient::ReceiverFeed;
using kvtclient::ReceiverState;

// The outcome of a set, as the page reports it.
enum class SetOutcome {
  Applied,       // the receiver reports the value asked for
  Adjusted,      // the receiver reports a different new value (a volume held to its maximum)
  NotTaken,      // KVTBridge refused it: the receiver is off
  Ignored,       // KVTBridge took it, but the receiver did not change (outside its range)
  Superseded,    // another client's newer set of the same setting replaced it first
  Disconnected,  // KVTBridge not reachable
  Invalid,       // not a setting, or a value no receiver takes
};
const char* SetOutcomeName(SetOutcome outcome);

// A set by name ("frequency", "mode", "bandwidth", "volume", "mute"), checked and sent through the
// feed, which follows it until the receiver reports its effect.
SetOutcome SetByName(ReceiverFeed& feed, const std::string& name, const std::string& value,
                     std::string* message);

// The S-meter history a new page gets: the feed keeps this much (FeedOptions::historySeconds).
constexpr uint32_t kHistorySeconds = 300;

struct WebOptions {
  std::string listen = "127.0.0.1";
  uint16_t port = 8073;  // 0: any free port (tests)
  int maxStreams = 32;   // open pages; each holds a thread of its own, none that answers requests
  uint32_t heartbeatMs = 15000;
  // Told of every request served, on the thread that served it: the peer's address and the
  // request ("GET /api/state"), for a status of who uses the page.
  std::function<void(const std::string& peer, const std::string& request)> onRequest;
  // The station log of the memories view and of the level history and sweeps (history_api.h);
  // empty: stationlog::DefaultStationLogPath().
  std::string stationLogPath;
  // The scan the page controls; null: none in this program (memories_api.h). Outlives the server.
  ScanControl* scan = nullptr;
};

class WebServer {
 public:
  WebServer(ReceiverFeed& feed, AccessPolicy policy, const WebOptions& options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds; false when the address or port cannot be had.
  bool Bind();
  int Port() const { return port_; }
  // Serves until Stop.
  void Serve();
  void Stop();
  // The secret that the served page carries and every set must present.
  const std::string& Token() const { return token_; }

 private:
  void Routes();
  // Whether a request may change something: the page's token, a JSON body (which no other site's
  // form can send), and a peer that does not only watch. Answers the refusal itself.
  bool MayChange(const httplib::Request& req, httplib::Response& res) const;

  ReceiverFeed& feed_;
  // The page's S-meter history and the connection follow the receiver all the time, not only while
  // a page is open.
  ReceiverFeed::Watch watch_;
  AccessPolicy policy_;
  WebOptions options_;
  std::string token_;
  std::unique_ptr<ConnectionServer> server_;
  std::unique_ptr<MemoriesApi> memories_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// The state as the page and the API give it: unknown values are null.
std::string StateJson(const ReceiverState& state, uint64_t sequence);

}  // namespace kvtweb
