// kvt-web's connections, in front of cpp-httplib's request handling: a peer the access policy
// refuses is closed as it is accepted, each peer may hold only so many connections, and a request
// is handed to a thread only once all of it has arrived. One thread waits on every connection
// between requests (poll), so a client that sends slowly or not at all holds no thread that
// answers others; held event streams run on threads of their own.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/threads.h"

namespace kvtweb {

// A request, head and body, must have arrived within this time of the connection's opening or of
// the answer to its previous request; the connection is closed otherwise. It is also how long an
// idle connection is kept open for the next request.
constexpr uint32_t kRequestArrivalMs = 5000;
// Connections one peer address may hold at once; more are closed as they are accepted.
constexpr int kMaxConnectionsPerPeer = 64;
// Connections all peers together may hold at once.
constexpr int kMaxConnections = 512;
// Threads that answer requests other than event streams (started as they are needed).
constexpr int kRequestThreads = 16;
// A body over kSmallBodyBytes (an uploaded list file) may be arriving on at most
// kLargeBodiesAtOnce connections at once; one more is closed unanswered. So what the waiting
// connections hold stays a few MiB, however many there are.
constexpr size_t kSmallBodyBytes = 1024;
constexpr int kLargeBodiesAtOnce = 4;

class ConnectionServer : public httplib::Server {
 public:
  using PeerCheck = std::function<bool(const std::string& peer)>;
  // `admits` judges each peer's address at accept; `streamThreads` event streams may run at once;
  // `maxBody` is the longest request body taken.
  ConnectionServer(PeerCheck admits, int streamThreads, size_t maxBody);
  ~ConnectionServer() override;

  // After bind_to_port: true when the connections can be served.
  bool Prepare();
  // Serves until Shutdown; returns once every connection is closed and every thread has ended.
  void Serve();
  // From any thread, also before Serve: every connection is ended, and Serve returns.
  void Shutdown();
  // Whether the calling thread is one that may hold an event stream.
  static bool OnStreamThread();

  struct Connection;
  class Pool;
  enum class Arrival { Partial, Whole, Refused };

  bool Stopping() const { return stopping_; }
  // Runs one request on a pool's thread, then hands the connection back or closes it.
  void Answer(std::unique_ptr<Connection> connection);
  // Closes it and counts it no more.
  void Close(std::unique_ptr<Connection> connection);

 private:
  void Admit(platform::SocketHandle sock, std::vector<std::unique_ptr<Connection>>* waiting);
  // What has arrived of the connection's request; a large body beyond kLargeBodiesAtOnce is
  // refused. On the waiting thread only.
  Arrival Arrived(Connection& connection);
  // A connection whose request has arrived goes to a thread; false when it was closed instead.
  bool Dispatch(std::unique_ptr<Connection>& connection);
  void HandBack(std::unique_ptr<Connection> connection);
  void Wake();

  const PeerCheck admits_;
  const size_t maxBody_;
  std::unique_ptr<Pool> requests_;
  std::unique_ptr<Pool> streams_;
  platform::SocketHandle wake_ = platform::kInvalidSocket;
  uint16_t wakePort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> large_{0};  // connections whose large body is arriving

  std::mutex mutex_;  // guards what follows
  std::map<uint32_t, int> perPeer_;
  int total_ = 0;
  std::set<platform::SocketHandle> answering_;         // connections a thread works on
  std::vector<std::unique_ptr<Connection>> returned_;  // handed back, for the waiting thread
  bool waiterDone_ = false;
};

}  // namespace kvtweb
