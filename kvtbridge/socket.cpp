#include "kvtbridge/socket.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/no_destructor.h"

namespace kvtbridge {
namespace {

// Never destroyed: a session thread may close its socket while the process exits.
platform::NoDestructor<std::mutex> g_countMutex;
// Changed only under g_countMutex, together with the start-up and clean-up it triggers; read
// whole without the lock.
std::atomic<int> g_socketCount{0};

void RaiseCount() {
  std::lock_guard<std::mutex> lock(*g_countMutex);
  if (g_socketCount.load() == 0 && !platform::NetStartup()) throw "Could not start WSA";
  g_socketCount.fetch_add(1);
}

void LowerCount() {
  std::lock_guard<std::mutex> lock(*g_countMutex);
  if (g_socketCount.fetch_sub(1) == 1) platform::NetCleanup();
}

}  // namespace

int SocketCount() { return g_socketCount.load(); }

Socket::Socket() {
  RaiseCount();
  handle = platform::CreateTcpSocket();
  if (handle == platform::kInvalidSocket) {
    // The object will not exist, so its count must not stay raised.
    LowerCount();
    throw "INVALID_SOCKET";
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

std::string Socket::ReceiveLine() {
  std::string line;
  for (;;) {
    char byte;
    const int received = platform::Recv(handle, &byte, 1);
    if (received < 0) return std::string();
    if (received == 0) return line;
    line.push_back(byte);
    if (byte == '\n') return line;
    if (line.size() >= kMaxLineBytes) {
      line.clear();
      if (!DropThroughLineFeed()) return std::string();
    }
  }
}

// The rest of an overlong line goes in chunks: a peek finds its LF, and the receive takes no byte
// past it, so the next line stays in the socket while a flood costs two calls per chunk instead of
// one per byte.
bool Socket::DropThroughLineFeed() {
  char chunk[kMaxLineBytes];
  for (;;) {
    const int peeked = platform::Peek(handle, chunk, static_cast<int>(sizeof chunk));
    if (peeked <= 0) return false;
    const void* lf = std::memchr(chunk, '\n', static_cast<size_t>(peeked));
    const int wanted =
        lf != nullptr ? static_cast<int>(static_cast<const char*>(lf) - chunk) + 1 : peeked;
    const int taken = platform::Recv(handle, chunk, wanted);
    if (taken <= 0) return false;
    if (lf != nullptr && taken == wanted) return true;
  }
}

void Socket::SendLine(std::string text) {
  text.push_back('\n');
  platform::Send(handle, text.data(), static_cast<int>(text.size()));
}

SocketServer::SocketServer(int port, int backlog, int type, uint32_t address) {
  if (type == 1) platform::SetNonBlocking(handle, true);
  if (!platform::BindIPv4(handle, address, static_cast<uint16_t>(port))) {
    Close();
    throw "INVALID_SOCKET";
  }
  platform::Listen(handle, backlog);
}

Socket* SocketServer::Accept() {
  const platform::SocketHandle accepted = platform::Accept(handle);
  if (accepted == platform::kInvalidSocket) {
    if (platform::LastNetErrorWouldBlock()) return nullptr;
    throw "Invalid Socket";
  }
  // Replies are single short lines; they must not wait for the client's delayed acknowledgement.
  platform::SetNoDelay(accepted);
  Socket* client = new (std::nothrow) Socket(accepted);
  if (client == nullptr) platform::CloseSocket(accepted);
  return client;
}

}  // namespace kvtbridge
