#include "kvtbridge/socket.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/locks.h"
#include "platform/network.h"
#include "platform/no_destructor.h"

namespace kvtbridge {
namespace {

// Never destroyed: a session thread may close its socket while the process exits.
platform::NoDestructor<platform::Mutex> g_countMutex;
// Changed only under g_countMutex, together with the start-up and clean-up it triggers; read
// whole without the lock.
std::atomic<int> g_socketCount{0};

void RaiseCount() {
  std::lock_guard<platform::Mutex> lock(*g_countMutex);
  if (g_socketCount.load() == 0 && !platform::NetStartup()) throw kNetworkNotStarted;
  g_socketCount.fetch_add(1);
}

void LowerCount() {
  std::lock_guard<platform::Mutex> lock(*g_countMutex);
  if (g_socketCount.fetch_sub(1) == 1) platform::NetCleanup();
}

}  // namespace

int SocketCount() { return g_socketCount.load(); }

SocketError SocketErrorOf(const char* thrown) {
  if (thrown == kNetworkNotStarted) return SocketError::NetworkNotStarted;
  if (thrown == kSocketNotMade) return SocketError::SocketNotMade;
  if (thrown == kAcceptFailed) return SocketError::AcceptFailed;
  return SocketError::Other;
}

Socket::Socket() {
  RaiseCount();
  handle = platform::CreateTcpSocket();
  if (handle == platform::kInvalidSocket) {
    // The object will not exist, so its count must not stay raised.
    LowerCount();
    throw kSocketNotMade;
  }
}

Socket::Socket(platform::SocketHandle accepted) : handle(accepted) { RaiseCount(); }

Socket::~Socket() { Close(); }

void Socket::Close() {
  if (closed) return;
  closed = true;
  platform::CloseSocket(handle);
  LowerCount();
}

void Socket::ForgetClosedHandle() {
  if (closed) return;
  closed = true;
  LowerCount();
}

// Takes what is waiting, at most `room` bytes and never a byte past the first LF: a peek shows the
// bytes, and the receive takes those through the LF and not one more, so the next line (and
// whatever follows QUIT) stays in the socket. Two calls per chunk instead of one per byte: on
// Windows each is a system call. Returns the bytes taken, 0 at the end of the stream, -1 on error;
// `endsLine` tells whether the last byte taken is an LF.
int Socket::TakeThroughLineFeed(char* chunk, int room, bool* endsLine) {
  *endsLine = false;
  const int peeked = platform::Peek(handle, chunk, room);
  if (peeked <= 0) return peeked < 0 ? -1 : 0;
  const void* lf = std::memchr(chunk, '\n', static_cast<size_t>(peeked));
  const int wanted =
      lf != nullptr ? static_cast<int>(static_cast<const char*>(lf) - chunk) + 1 : peeked;
  const int taken = platform::Recv(handle, chunk, wanted);
  if (taken <= 0) return taken < 0 ? -1 : 0;
  *endsLine = lf != nullptr && taken == wanted;
  return taken;
}

std::string Socket::ReceiveLine() {
  std::string line;
  char chunk[kMaxLineBytes];
  for (;;) {
    bool endsLine = false;
    const int taken =
        TakeThroughLineFeed(chunk, static_cast<int>(kMaxLineBytes - line.size()), &endsLine);
    if (taken < 0) return std::string();
    if (taken == 0) return line;
    line.append(chunk, static_cast<size_t>(taken));
    if (endsLine) return line;
    if (line.size() >= kMaxLineBytes) {
      line.clear();
      if (!DropThroughLineFeed(chunk)) return std::string();
    }
  }
}

// The rest of an overlong line goes in chunks the same way, and is thrown away.
bool Socket::DropThroughLineFeed(char* chunk) {
  for (;;) {
    bool endsLine = false;
    if (TakeThroughLineFeed(chunk, static_cast<int>(kMaxLineBytes), &endsLine) <= 0) return false;
    if (endsLine) return true;
  }
}

void Socket::SetSendTimeout(uint32_t milliseconds) {
  sendTimeoutMs = milliseconds;
  platform::SetSendTimeout(handle, milliseconds);
}

void Socket::SendLine(std::string text) {
  if (sendFailed) return;
  text.push_back('\n');
  // The system's time-out bounds each call; the deadline bounds the whole line, so a client that
  // reads a byte now and then cannot stretch one reply without end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sendTimeoutMs);
  size_t sent = 0;
  while (sent < text.size()) {
    const int n = platform::Send(handle, text.data() + sent, static_cast<int>(text.size() - sent));
    if (n <= 0) {
      sendFailed = true;
      return;
    }
    sent += static_cast<size_t>(n);
    if (sent < text.size() && sendTimeoutMs != 0 && std::chrono::steady_clock::now() >= deadline) {
      sendFailed = true;
      return;
    }
  }
}

SocketServer::SocketServer(int port, int backlog, int type, uint32_t address) {
  if (type == 1) platform::SetNonBlocking(handle, true);
  if (!platform::BindIPv4(handle, address, static_cast<uint16_t>(port))) {
    Close();
    throw kSocketNotMade;
  }
  platform::Listen(handle, backlog);
}

Socket* SocketServer::Accept() {
  const platform::SocketHandle accepted = platform::Accept(handle);
  if (accepted == platform::kInvalidSocket) {
    if (platform::LastNetErrorWouldBlock()) return nullptr;
    throw kAcceptFailed;
  }
  // Replies are single short lines; they must not wait for the client's delayed acknowledgement.
  platform::SetNoDelay(accepted);
  Socket* client = new (std::nothrow) Socket(accepted);
  if (client == nullptr) platform::CloseSocket(accepted);
  return client;
}

}  // namespace kvtbridge
