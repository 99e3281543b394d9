// kvt-rigctld's or kvt-cat's serving inside kvt-hub, with the standalone tool's protocol, options
// and limits, over the hub's receiver feed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/threads.h"
#include "tools/kvt-cat/cat_server.h"
#include "tools/kvt-cat/port_service.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-hub/hub_bridge.h"
#include "tools/kvt-hub/hub_log.h"
#include "tools/kvt-hub/hub_settings.h"
#include "tools/kvt-server/session_server.h"

namespace kvthub {

class SessionBridge : public Bridge {
 public:
  SessionBridge(const BridgeSettings& bridge, const Settings& settings,
                kvtclient::ReceiverFeed& feed, HubLog& log);

  StartResult Start() override;
  bool Stop() override;
  std::vector<kvtserver::ClientInfo> Clients() override { return server_->Clients(); }

 private:
  void Serve(platform::SocketHandle client);

  const BridgeKind kind_;  // constant after construction, as are the six below
  const bool readOnly_;
  const std::string serial_;  // the serial port kvt-cat also serves, or empty
  kvtclient::ReceiverFeed& feed_;
  HubLog& log_;
  std::unique_ptr<kvtserver::SessionServer> server_;
  std::unique_ptr<kvtcat::CatServer> cat_;     // made by Start (CAT only), before the thread
  std::unique_ptr<kvtcat::PortService> port_;  // made by Start where serial_ names a port
  platform::Thread thread_;
  bool ended_ = true;  // written by the thread, read after joining it
};

}  // namespace kvthub
