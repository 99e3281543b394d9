// kvt-web's serving inside kvt-hub, over the hub's receiver feed. Its clients are the browsers that
// asked something lately: HTTP has no lasting connection to show.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-hub/hub_bridge.h"
#include "tools/kvt-hub/hub_settings.h"
#include "tools/kvt-web/access_policy.h"
#include "tools/kvt-web/web_server.h"

namespace kvthub {

class WebBridge : public Bridge {
 public:
  WebBridge(const BridgeSettings& bridge, kvtclient::ReceiverFeed& feed);

  StartResult Start() override;
  // The server ends every connection at once where the system lets a stop wake a connection's
  // wait (Linux); elsewhere (Windows) a connection a client keeps open may hold it for the
  // library's time-outs, longer than kStopGraceMs: it is then not waited on, as a stuck client of
  // the other bridges is not, and the bridge is retired with its server.
  bool Stop() override;
  std::vector<kvtserver::ClientInfo> Clients() override;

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

  // Called on the server's threads for every request.
  void Heard(const std::string& peer, const std::string& request);

  kvtclient::ReceiverFeed& feed_;  // constant after construction, as are policy_ and options_
  kvtweb::AccessPolicy policy_;
  kvtweb::WebOptions options_;
  std::unique_ptr<kvtweb::WebServer> server_;  // made by Start, gone after a stop that ended
  platform::Thread thread_;
  std::mutex servedMutex_;  // served_
  std::condition_variable servedChanged_;
  bool served_ = false;  // the server's thread has ended
  std::mutex mutex_;     // seen_
  std::map<uint32_t, Seen> seen_;
};

}  // namespace kvthub
