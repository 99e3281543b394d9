// kvt-web's HTTP side: the page, the receiver's state as JSON, a stream of its changes (server-sent
// events) and the sets, each request checked against the access policy first.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tools/kvt-web/access_policy.h"
#include "tools/kvt-web/receiver_feed.h"

namespace httplib {
class Server;
}

namespace kvtweb {

struct WebOptions {
  std::string listen = "127.0.0.1";
  uint16_t port = 8073;  // 0: any free port (tests)
  int maxStreams = 32;   // open pages; each holds one of the server's threads
  uint32_t heartbeatMs = 15000;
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

  ReceiverFeed& feed_;
  AccessPolicy policy_;
  WebOptions options_;
  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
};

// The state as the page and the API give it: unknown values are null.
std::string StateJson(const ReceiverState& state, uint64_t sequence);

}  // namespace kvtweb
