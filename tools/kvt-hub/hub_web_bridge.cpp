/*
 * Runs a web server on a thread of its own and keeps a table of the peers that lately sent it
 * requests. The constructor fixes policy and options, Start binds and then serves, and Stop waits
 * a bounded time for serving to end. One mutex covers the end-of-serving flag, another the table
 * that Heard fills and Clients prunes.
 */
#include "tools/kvt-hub/hub_web_bridge.h"

#include <chrono>

#include "allowlist/allowlist.h"

namespace kvthub {

WebBridge::WebBridge(const BridgeSettings& bridge, kvtclient::ReceiverFeed& feed) : feed_(feed) {
  for (const allowlist::Network& network : bridge.allow) policy_.Allow(network);
  for (const std::string& name : bridge.hostNames) policy_.AllowHostName(name);
  policy_.SetReadOnly(bridge.readOnly);
  options_.listen = ListenAddress(bridge);
  options_.port = bridge.port;
  options_.onRequest = [this](const std::string& peer, const std::string& request) {
    Heard(peer, request);
  };
}

StartResult WebBridge::Start() {
  server_.reset(new kvtweb::WebServer(feed_, policy_, options_));
  // Binding comes before the thread exists, so a taken port goes straight back to the caller as
  // PortUnavailable.
  if (!server_->Bind()) {
    server_.reset();
    return {StartFailure::PortUnavailable, "cannot listen on " + options_.listen + ":" +
                                               std::to_string(options_.port) +
                                               " (is the port in use?)"};
  }
  if (!thread_.Start([this] {
        server_->Serve();
        std::lock_guard<std::mutex> lock(servedMutex_);
        served_ = true;
        servedChanged_.notify_all();
      })) {
    server_.reset();
    return {StartFailure::Refused, "cannot start the bridge's thread"};
  }
  return {};
}

bool WebBridge::Stop() {
  if (!server_) return true;
  server_->Stop();
  std::unique_lock<std::mutex> lock(servedMutex_);
  if (!servedChanged_.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                               [this] { return served_; })) {
    // server_ is kept on this path: the detached thread may still be inside Serve and sets served_
    // afterwards, so this object must outlive it.
    thread_.Detach();
    return false;
  }
  lock.unlock();
  thread_.Join();
  server_.reset();
  return true;
}

std::vector<kvtserver::ClientInfo> WebBridge::Clients() {
  std::vector<kvtserver::ClientInfo> clients;
  const std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto entry = seen_.begin(); entry != seen_.end();) {
    // A peer last heard at second 100 is still listed at 160 and erased at 161.
    if (now - entry->second.last > kQuietSeconds) {
      entry = seen_.erase(entry);
    } else {
      clients.push_back(entry->second.info);
      ++entry;
    }
  }
  return clients;
}

void WebBridge::Heard(const std::string& peer, const std::string& request) {
  uint32_t address = 0;
  allowlist::ParseIPv4(peer, &address);
  const std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = seen_.find(address);
  if (found == seen_.end()) {
    // A full table turns away new peers only; known ones are still updated, and Clients makes
    // room.
    if (seen_.size() >= kMaxSeen) return;
    found = seen_.emplace(address, Seen{kvtserver::ClientInfo{address, now, "", "", 0}, now}).first;
  }
  found->second.info.lastCommand = request.substr(0, 80);
  found->second.last = now;
}

}  // namespace kvthub
