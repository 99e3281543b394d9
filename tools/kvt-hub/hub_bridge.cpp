/*
 * Defaults to loopback, except for a non-web bridge with an allow list, which listens everywhere.
 */
#include "tools/kvt-hub/hub_bridge.h"

namespace kvthub {

std::string ListenAddress(const BridgeSettings& bridge) {
  if (!bridge.listen.empty()) return bridge.listen;
  return bridge.allow.empty() || bridge.kind == BridgeKind::Web ? "127.0.0.1" : "0.0.0.0";
}

}  // namespace kvthub
