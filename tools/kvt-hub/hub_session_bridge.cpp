/*
 * Runs one rigctld or CAT bridge of the hub over a shared receiver feed. The constructor turns the
 * bridge's settings into server options. Start opens the listener, makes the CAT server and serial
 * port where the bridge has them, and last starts the thread that serves clients, undoing earlier
 * steps when a later one fails. Serve then speaks the protocol of the bridge's kind to a client.
 * Stop ends the server and joins that thread before it stops the serial port and the CAT server.
 */
#include "tools/kvt-hub/hub_session_bridge.h"

#include <string>

#include "tools/kvt-hub/hub_cat_channel.h"
#include "tools/kvt-rigctld/rig_session.h"

namespace kvthub {
namespace {

// OpenError's status when the server cannot bind and listen (session_server.h).
constexpr int kCannotListenStatus = 1;

void NoUsage(std::FILE*) {}

}  // namespace

SessionBridge::SessionBridge(const BridgeSettings& bridge, const Settings& settings,
                             kvtclient::ReceiverFeed& feed, HubLog& log)
    : kind_(bridge.kind),
      readOnly_(bridge.readOnly),
      serial_(bridge.serial),
      feed_(feed),
      log_(log) {
  kvtserver::Options options;
  options.port = bridge.port;
  options.listen = ListenAddress(bridge);
  options.kvtHost = settings.kvtHost;
  options.kvtPort = settings.kvtPort;
  options.allow = bridge.allow;
  options.readOnly = bridge.readOnly;
  kvtserver::Limits limits = kind_ == BridgeKind::Rigctld ? kvtrigctld::kLimits : kvtcat::kLimits;
  limits.stopGraceMs = kStopGraceMs;
  limits.nameClients = true;
  server_.reset(new kvtserver::SessionServer(ToolName(kind_), NoUsage, options, limits));
}

StartResult SessionBridge::Start() {
  const kvtserver::OpenError error = server_->Listen();
  if (error.status != 0) {
    return {
        error.status == kCannotListenStatus ? StartFailure::PortUnavailable : StartFailure::Refused,
        error.message};
  }
  // Must exist before the port service, which is built on *cat_, and before the thread, whose
  // Serve uses it. Only a [cat] section takes a serial key, so a named port implies a CAT server.
  if (kind_ == BridgeKind::Cat) cat_.reset(new kvtcat::CatServer(feed_, readOnly_));
  if (!serial_.empty()) {
    const std::string name = serial_;
    port_.reset(new kvtcat::PortService(
        *cat_, "serial port " + name,
        [name](std::string* error) { return kvtcat::OpenSerialChannel(name, error); },
        [this](const std::string& text) { log_.Line("cat bridge: " + text); }));
    std::string why;
    if (!port_->Start(&why)) {
      port_.reset();
      server_->CloseListener();
      return {StartFailure::Refused, "serial = " + name + ": " + why};
    }
  }
  if (!thread_.Start([this] {
        ended_ = server_->Serve([this](platform::SocketHandle client) { Serve(client); });
      })) {
    if (port_) port_->Stop();
    server_->CloseListener();
    return {StartFailure::Refused, "cannot start the bridge's thread"};
  }
  return {};
}

bool SessionBridge::Stop() {
  server_->Stop();
  thread_.Join();
  if (port_) port_->Stop();
  // ended_ is what the server's Serve returned, readable only after the join. It starts as true,
  // so a bridge whose thread never ran counts as ended; when it is false the CAT server is not
  // stopped and the caller is told.
  if (ended_ && cat_) cat_->Stop();
  return ended_;
}

void SessionBridge::Serve(platform::SocketHandle client) {
  kvtserver::SessionServer& server = *server_;
  const auto stopping = [&server] { return server.Stopping(); };
  if (kind_ == BridgeKind::Rigctld) {
    kvtrigctld::ServeClient(
        client, feed_, readOnly_, stopping,
        [&server, client](const std::string& line) { server.NoteCommand(client, line); });
  } else {
    NotedChannel channel(client, server);
    cat_->Converse(channel, stopping);
  }
}

}  // namespace kvthub
