#include "tools/kvt-web/connection_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>

namespace kvtweb {
namespace {

using Clock = std::chrono::steady_clock;

// The longest request head taken: the library's own bound on its header lines.
constexpr size_t kMaxHeadBytes = CPPHTTPLIB_HEADER_MAX_LENGTH;
// How long a write may wait for the client to take our bytes.
constexpr uint32_t kWriteMs = 5000;
// How often a thread waiting on one socket looks whether the server stops.
constexpr uint32_t kStopCheckMs = 200;
// After an accept the system could not complete (out of descriptors), new connections wait this
// long in the listen queue, instead of the waiting thread spinning on them.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr uint32_t kLoopback = 0x7F000001;

thread_local bool t_streamThread = false;

std::string AddressText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

socket_t Native(platform::SocketHandle sock) { return static_cast<socket_t>(sock); }

// Waits up to `timeoutMs` until one socket is readable or writable (its end or an error count as
// ready: the next read or write tells which), in slices so that a stop is seen.
bool WaitFor(const ConnectionServer& server, platform::SocketHandle sock, bool writable,
             uint32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (server.Stopping()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    platform::SocketWait wait;
    wait.socket = sock;
    wait.writable = writable;
    const int64_t slice = std::max<int64_t>(0, std::min<int64_t>(left.count(), kStopCheckMs));
    const int ready = platform::WaitSockets(&wait, 1, static_cast<uint32_t>(slice));
    if (ready < 0) return false;
    if (ready > 0) return true;
    if (left.count() <= 0) return false;
  }
}

using Arrival = ConnectionServer::Arrival;

// Whether `pending` holds a whole request: its head, and the body its Content-Length announces
// (`*body`, once the head has come). A head too long, a body over `maxBody`, or a body in chunks
// (none of our requests has one, and its length cannot be known before it has come) is refused.
Arrival RequestArrival(const std::string& pending, size_t maxBody, size_t* announced) {
  const size_t end = pending.find("\r\n\r\n");
  if (end == std::string::npos)
    return pending.size() > kMaxHeadBytes ? Arrival::Refused : Arrival::Partial;
  if (end > kMaxHeadBytes) return Arrival::Refused;
  std::string head = pending.substr(0, end + 2);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (head.find("\r\ntransfer-encoding:") != std::string::npos) return Arrival::Refused;
  static const char kLength[] = "\r\ncontent-length:";
  size_t body = 0;
  const size_t at = head.find(kLength);
  if (at != std::string::npos) {
    if (head.find(kLength, at + 1) != std::string::npos) return Arrival::Refused;
    size_t i = at + sizeof kLength - 1;
    while (head[i] == ' ' || head[i] == '\t') ++i;
    const size_t digits = i;
    while (std::isdigit(static_cast<unsigned char>(head[i])) && i - digits < 8) {
      body = body * 10 + static_cast<size_t>(head[i] - '0');
      ++i;
    }
    while (head[i] == ' ' || head[i] == '\t') ++i;
    if (i == digits || head.compare(i, 2, "\r\n") != 0 || body > maxBody) return Arrival::Refused;
  }
  *announced = body;
  return pending.size() >= end + 4 + body ? Arrival::Whole : Arrival::Partial;
}

platform::SocketWait Readable(platform::SocketHandle sock) {
  platform::SocketWait wait;
  wait.socket = sock;
  return wait;
}

bool IsEventStream(const std::string& pending) {
  static const char kLine[] = "GET /api/events";
  constexpr size_t n = sizeof kLine - 1;
  return pending.size() > n && pending.compare(0, n, kLine) == 0 &&
         (pending[n] == ' ' || pending[n] == '?');
}

}  // namespace

// One client's connection between its requests.
struct ConnectionServer::Connection {
  platform::SocketHandle sock = platform::kInvalidSocket;
  uint32_t peer = 0;
  std::string pending;         // received and not yet taken by a request
  Clock::time_point deadline;  // its next request must have arrived by then
  bool large = false;          // its body, still arriving, is over kSmallBodyBytes
};

namespace {

// The library reads a request and writes its answer through this: first what the waiting thread
// has already received, then the socket (non-blocking, as every connection's: a wait that says
// ready does not always mean that a read or write will not block). What the request leaves (a
// client's next request) stays with the connection.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(const ConnectionServer& server, ConnectionServer::Connection& connection)
      : server_(server), connection_(connection) {}
  ~RequestStream() override { connection_.pending.erase(0, taken_); }

  bool is_readable() const override {
    return taken_ < connection_.pending.size() ||
           WaitFor(server_, connection_.sock, false, kRequestArrivalMs);
  }
  bool is_writable() const override {
    if (!WaitFor(server_, connection_.sock, true, kWriteMs)) return false;
    // A client that has gone shows as the end of what it sends.
    if (platform::WaitReadable(connection_.sock, 0) <= 0) return true;
    char byte;
    return platform::Peek(connection_.sock, &byte, 1) > 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < connection_.pending.size()) {
      const size_t n = std::min(size, connection_.pending.size() - taken_);
      std::memcpy(ptr, connection_.pending.data() + taken_, n);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    const int most = static_cast<int>(std::min<size_t>(size, 65536));
    for (;;) {
      if (!WaitFor(server_, connection_.sock, false, kRequestArrivalMs)) return -1;
      const int n = platform::Recv(connection_.sock, ptr, most);
      if (n >= 0 || !platform::LastNetErrorWouldBlock()) return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    const int most = static_cast<int>(std::min<size_t>(size, 65536));
    for (;;) {
      if (!WaitFor(server_, connection_.sock, true, kWriteMs)) return -1;
      const int n = platform::Send(connection_.sock, ptr, most);
      if (n >= 0 || !platform::LastNetErrorWouldBlock()) return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(Native(connection_.sock), ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(Native(connection_.sock), ip, port);
  }
  socket_t socket() const override { return Native(connection_.sock); }

 private:
  const ConnectionServer& server_;
  ConnectionServer::Connection& connection_;
  size_t taken_ = 0;
};

}  // namespace

// Threads, started as connections need them up to a bound, that answer the connections given.
class ConnectionServer::Pool {
 public:
  Pool(ConnectionServer& server, int maxThreads, bool streams)
      : server_(server), maxThreads_(static_cast<size_t>(maxThreads)), streams_(streams) {}

  // Queues the connection for a thread. Without `mayWait` only when a thread is free for it now
  // or can be started; false (the connection untouched) otherwise.
  bool Take(std::unique_ptr<Connection>& connection, bool mayWait) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finishing_) return false;
    if (free_ <= queue_.size() && threads_.size() < maxThreads_) {
      const platform::ThreadHandle thread = platform::StartThread(Run, this);
      if (thread != 0) {
        threads_.push_back(thread);
        ++free_;
      }
    }
    if (free_ <= queue_.size() && !mayWait) return false;
    queue_.push_back(std::move(connection));
    ready_.notify_one();
    return true;
  }

  // Lets every thread finish what it has and waits for them.
  void Finish() {
    std::vector<platform::ThreadHandle> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishing_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (const platform::ThreadHandle thread : threads) {
      while (!platform::WaitThread(thread, 1000)) {
      }
    }
    // Left only when no thread could be started for them.
    for (std::unique_ptr<Connection>& connection : queue_) server_.Close(std::move(connection));
    queue_.clear();
  }

 private:
  static uint32_t Run(void* argument) {
    Pool& pool = *static_cast<Pool*>(argument);
    t_streamThread = pool.streams_;
    std::unique_lock<std::mutex> lock(pool.mutex_);
    for (;;) {
      pool.ready_.wait(lock, [&pool] { return pool.finishing_ || !pool.queue_.empty(); });
      if (pool.queue_.empty()) return 0;
      std::unique_ptr<Connection> connection = std::move(pool.queue_.front());
      pool.queue_.pop_front();
      --pool.free_;
      lock.unlock();
      pool.server_.Answer(std::move(connection));
      lock.lock();
      ++pool.free_;
    }
  }

  ConnectionServer& server_;
  const size_t maxThreads_;
  const bool streams_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Connection>> queue_;
  std::vector<platform::ThreadHandle> threads_;
  size_t free_ = 0;  // threads not answering a connection
  bool finishing_ = false;
};

ConnectionServer::ConnectionServer(PeerCheck admits, int streamThreads, size_t maxBody)
    : admits_(std::move(admits)),
      maxBody_(maxBody),
      requests_(new Pool(*this, kRequestThreads, false)),
      streams_(new Pool(*this, streamThreads, true)) {}

ConnectionServer::~ConnectionServer() {
  Shutdown();
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  if (wake_ != platform::kInvalidSocket) platform::CloseSocket(wake_);
}

bool ConnectionServer::OnStreamThread() { return t_streamThread; }

bool ConnectionServer::Prepare() {
  if (svr_sock_ == INVALID_SOCKET) return false;
  // Accepts are taken until none is left.
  if (!platform::SetNonBlocking(static_cast<platform::SocketHandle>(svr_sock_.load()), true))
    return false;
  // Threads that hand a connection back wake the waiting thread with a datagram.
  wake_ = platform::OpenUdpSocket(kLoopback, 0);
  if (wake_ == platform::kInvalidSocket) return false;
  wakePort_ = platform::LocalPort(wake_);
  return wakePort_ != 0;
}

void ConnectionServer::Wake() {
  static const char kByte = 'w';
  if (wake_ != platform::kInvalidSocket)
    platform::SendDatagram(wake_, kLoopback, wakePort_, &kByte, 1);
}

void ConnectionServer::Shutdown() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const platform::SocketHandle sock : answering_)
      httplib::detail::shutdown_socket(Native(sock));
  }
  Wake();
}

void ConnectionServer::Admit(platform::SocketHandle sock,
                             std::vector<std::unique_ptr<Connection>>* waiting) {
  uint32_t peer = 0;
  // Refused before a byte of it is read.
  if (!platform::PeerIPv4(sock, &peer) || !admits_(AddressText(peer))) {
    platform::CloseSocket(sock);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int& held = perPeer_[peer];
    if (held >= kMaxConnectionsPerPeer || total_ >= kMaxConnections) {
      if (held == 0) perPeer_.erase(peer);
      platform::CloseSocket(sock);
      return;
    }
    ++held;
    ++total_;
  }
  std::unique_ptr<Connection> connection(new Connection);
  connection->sock = sock;
  connection->peer = peer;
  connection->deadline = Clock::now() + std::chrono::milliseconds(kRequestArrivalMs);
  // The waiting thread must never block on one client (a socket accepted from a non-blocking one
  // is so on Windows already, not on POSIX).
  if (!platform::SetNonBlocking(sock, true)) {
    Close(std::move(connection));
    return;
  }
  platform::SetNoDelay(sock);
  waiting->push_back(std::move(connection));
}

ConnectionServer::Arrival ConnectionServer::Arrived(Connection& connection) {
  size_t body = 0;
  const Arrival arrival = RequestArrival(connection.pending, maxBody_, &body);
  if (arrival != Arrival::Partial || connection.large || body <= kSmallBodyBytes) return arrival;
  if (large_ >= kLargeBodiesAtOnce) return Arrival::Refused;
  connection.large = true;
  ++large_;
  return arrival;
}

bool ConnectionServer::Dispatch(std::unique_ptr<Connection>& connection) {
  if (connection->large) {
    connection->large = false;
    --large_;
  }
  // An event stream is held for as long as the page is open: it goes to a thread of its own, or,
  // all of those being taken, to a request thread, which answers that there is no room.
  if (IsEventStream(connection->pending) && streams_->Take(connection, false)) return true;
  if (requests_->Take(connection, true)) return true;
  Close(std::move(connection));
  return false;
}

void ConnectionServer::Answer(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) answering_.insert(connection->sock);
  }
  bool ok = false;
  bool closed = false;
  if (!stopping_) {
    RequestStream stream(*this, *connection);
    ok = process_request(stream, false, closed, nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answering_.erase(connection->sock);
  }
  if (ok && !closed && !stopping_) {
    connection->deadline = Clock::now() + std::chrono::milliseconds(kRequestArrivalMs);
    HandBack(std::move(connection));
  } else {
    Close(std::move(connection));
  }
}

void ConnectionServer::HandBack(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiterDone_) {
      returned_.push_back(std::move(connection));
      connection.reset();
    }
  }
  if (connection) {
    Close(std::move(connection));
    return;
  }
  Wake();
}

void ConnectionServer::Close(std::unique_ptr<Connection> connection) {
  if (connection->large) --large_;
  httplib::detail::shutdown_socket(Native(connection->sock));
  platform::CloseSocket(connection->sock);
  std::lock_guard<std::mutex> lock(mutex_);
  auto held = perPeer_.find(connection->peer);
  if (held != perPeer_.end() && --held->second == 0) perPeer_.erase(held);
  --total_;
}

void ConnectionServer::Serve() {
  const platform::SocketHandle listening = static_cast<platform::SocketHandle>(svr_sock_.load());
  std::vector<std::unique_ptr<Connection>> waiting;
  std::vector<platform::SocketWait> fds;
  Clock::time_point acceptPausedUntil;
  std::vector<char> buffer(4096);
  const size_t most = kMaxHeadBytes + 4 + maxBody_;
  while (!stopping_ && wake_ != platform::kInvalidSocket) {
    {
      std::vector<std::unique_ptr<Connection>> back;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        back.swap(returned_);
      }
      for (std::unique_ptr<Connection>& connection : back) {
        // A client's next request may have come with its last one.
        const Arrival arrival = Arrived(*connection);
        if (arrival == Arrival::Whole) {
          Dispatch(connection);
        } else if (arrival == Arrival::Refused) {
          Close(std::move(connection));
        } else {
          waiting.push_back(std::move(connection));
        }
      }
    }
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    fds.clear();
    fds.push_back(Readable(wake_));
    const bool accepting = now >= acceptPausedUntil;
    if (accepting) {
      fds.push_back(Readable(listening));
    } else {
      next = std::min(next, acceptPausedUntil);
    }
    const size_t first = fds.size();
    for (const std::unique_ptr<Connection>& connection : waiting) {
      fds.push_back(Readable(connection->sock));
      next = std::min(next, connection->deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (platform::WaitSockets(fds.data(), fds.size(),
                              static_cast<uint32_t>(std::max<int64_t>(0, wait))) < 0) {
      platform::SleepMs(10);
      continue;
    }
    if (fds[0].ready) {
      // A bounded drain: anyone on this machine may send to the socket.
      char byte;
      platform::Datagram datagram;
      for (int i = 0; i < 64 && platform::ReceiveDatagram(wake_, &byte, 1, 0, &datagram) ==
                                    platform::DatagramResult::Received;
           ++i) {
      }
    }
    now = Clock::now();
    for (size_t i = 0; i < waiting.size(); ++i) {
      std::unique_ptr<Connection>& connection = waiting[i];
      if (fds[first + i].ready) {
        const size_t room =
            most > connection->pending.size() ? most - connection->pending.size() : 0;
        const int n = platform::Recv(connection->sock, buffer.data(),
                                     static_cast<int>(std::min(room, buffer.size())));
        if (n < 0 && platform::LastNetErrorWouldBlock()) {
          if (now >= connection->deadline) Close(std::move(connection));
          continue;
        }
        if (n <= 0) {
          Close(std::move(connection));
          continue;
        }
        connection->pending.append(buffer.data(), static_cast<size_t>(n));
        const Arrival arrival = Arrived(*connection);
        if (arrival == Arrival::Whole) {
          Dispatch(connection);
          continue;
        }
        if (arrival == Arrival::Refused) {
          Close(std::move(connection));
          continue;
        }
      }
      if (now >= connection->deadline) Close(std::move(connection));
    }
    waiting.erase(std::remove(waiting.begin(), waiting.end(), nullptr), waiting.end());
    if (accepting && fds[1].ready) {
      for (int i = 0; i < 64; ++i) {
        const platform::SocketHandle sock = platform::Accept(listening);
        if (sock == platform::kInvalidSocket) {
          if (!platform::LastNetErrorWouldBlock()) acceptPausedUntil = Clock::now() + kAcceptPause;
          break;
        }
        Admit(sock, &waiting);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiterDone_ = true;
    for (std::unique_ptr<Connection>& connection : returned_)
      waiting.push_back(std::move(connection));
    returned_.clear();
  }
  for (std::unique_ptr<Connection>& connection : waiting) Close(std::move(connection));
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  requests_->Finish();
  streams_->Finish();
}

}  // namespace kvtweb
