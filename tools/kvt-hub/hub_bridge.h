// One of kvt-hub's bridges as the hub drives it: started, stopped and asked for its clients, each
// serving on a thread of its own (hub_session_bridge.h: rigctld and CAT; hub_web_bridge.h: the
// page).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvt-hub/hub_settings.h"
#include "tools/kvt-server/session_server.h"

namespace kvthub {

// How long a stop waits for each bridge's clients to end before it gives up on them: the standalone
// tools' 3 s. The follower gets the same for the step it is in (an exchange with the transceiver,
// a set of the receiver), in parallel with the bridges.
constexpr uint32_t kStopGraceMs = 3000;

// The listen address a bridge uses: its setting, or the standalone tool's default.
std::string ListenAddress(const BridgeSettings& bridge);

// Why a bridge did not start. The port's kind is told apart so that the hub can name the process
// that holds the port.
enum class StartFailure {
  None,             // it listens
  PortUnavailable,  // the address and port could not be bound (another program holds them)
  Refused,          // anything else: an address that cannot be served, a setting
};
struct StartResult {
  StartFailure failure = StartFailure::None;
  std::string why;  // empty when it listens
};

// Threading: Start, Stop and Clients are called by the hub, which never calls Start and Stop at
// once; Clients may be called while the bridge serves.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // Listens and serves on a thread of its own.
  virtual StartResult Start() = 0;
  // True when every client ended within kStopGraceMs.
  virtual bool Stop() = 0;
  virtual std::vector<kvtserver::ClientInfo> Clients() = 0;
};

}  // namespace kvthub
