/*
 * Gives tests blocking loopback connections: the constructor starts networking, connects and hands
 * the socket to connection_, which then carries the sends, reads and closes. A failed step leaves
 * connection_ without a socket, so callers check connected(). The free functions probe a port or
 * claim one for listening.
 */
#include "tests/support/tcp_client.h"

#include "platform/network.h"

namespace testing_support {

TcpClient::TcpClient(uint16_t port, uint32_t timeoutMs) {
  netStarted_ = platform::NetStartup();
  if (!netStarted_) return;
  const platform::SocketHandle socket = platform::CreateTcpSocket();
  if (socket == platform::kInvalidSocket) return;
  // The system's own connect, which waits as long as a listener that is slow to accept needs.
  if (!platform::ConnectLoopback(socket, port)) {
    // connection_ has not adopted the socket yet, so its Close would not reach this one.
    platform::CloseSocket(socket);
    return;
  }
  connection_.Adopt(socket);
  connection_.SetReceiveTimeout(timeoutMs);
}

TcpClient::~TcpClient() {
  // Comes before NetCleanup, since connection_'s own destructor runs only after this body.
  Close();
  if (netStarted_) platform::NetCleanup();
}

void TcpClient::Close() { connection_.Close(); }

void TcpClient::Reset() { connection_.Reset(); }

void TcpClient::ShutdownSend() { connection_.ShutdownSend(); }

void TcpClient::Send(const std::string& bytes) { connection_.Send(bytes); }

std::string TcpClient::Read(size_t count) { return connection_.Read(count); }

std::string TcpClient::ReadLine() {
  std::string line;
  // Only a complete line gets its LF back, so a caller can tell it from a partial one.
  if (connection_.ReadLine(&line) == kvtclient::LineConnection::Outcome::Line) line += '\n';
  return line;
}

std::string TcpClient::Ask(const std::string& line) {
  Send(line + "\n");
  return ReadLine();
}

bool TcpClient::WaitForEnd(std::string* unexpected) { return connection_.WaitForEnd(unexpected); }

bool SomethingListens(uint16_t port) {
  TcpClient probe(port, 1000);
  return probe.connected();
}

platform::SocketHandle ListenOnFreeLoopbackPort(uint16_t first, uint16_t end, uint16_t* port) {
  for (uint16_t candidate = first; candidate < end; ++candidate) {
    const platform::SocketHandle listener = platform::CreateTcpSocket();
    if (listener == platform::kInvalidSocket) break;
    // With first 5000 and end 5002, ports 5000 and 5001 are tried; `port` is written only on
    // success.
    if (platform::BindIPv4(listener, 0x7F000001, candidate) && platform::Listen(listener, 5)) {
      *port = candidate;
      return listener;
    }
    platform::CloseSocket(listener);
  }
  return platform::kInvalidSocket;
}

}  // namespace testing_support
