#include "tests/support/tcp_client.h"

namespace testing_support {

TcpClient::TcpClient(uint16_t port, uint32_t timeoutMs) {
  netStarted_ = platform::NetStartup();
  if (!netStarted_) return;
  socket_ = platform::CreateTcpSocket();
  if (socket_ == platform::kInvalidSocket) return;
  platform::SetReceiveTimeout(socket_, timeoutMs);
  connected_ = platform::ConnectLoopback(socket_, port);
}

TcpClient::~TcpClient() {
  Close();
  if (netStarted_) platform::NetCleanup();
}

void TcpClient::Close() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  connected_ = false;
}

void TcpClient::Reset() {
  if (socket_ != platform::kInvalidSocket) platform::CloseWithReset(socket_);
  socket_ = platform::kInvalidSocket;
  connected_ = false;
}

void TcpClient::ShutdownSend() { platform::ShutdownSend(socket_); }

void TcpClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n =
        platform::Send(socket_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string TcpClient::Read(size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    const int n = platform::Recv(socket_, &bytes[got], static_cast<int>(count - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string TcpClient::ReadLine() {
  std::string line;
  char byte;
  while (platform::Recv(socket_, &byte, 1) == 1) {
    line.push_back(byte);
    if (byte == '\n') break;
  }
  return line;
}

std::string TcpClient::Ask(const std::string& line) {
  Send(line + "\n");
  return ReadLine();
}

bool TcpClient::WaitForEnd(std::string* unexpected) {
  char buffer[256];
  for (;;) {
    const int n = platform::Recv(socket_, buffer, sizeof buffer);
    if (n == 0) return true;
    // A receive timeout and a reset both fail; only the timeout means the stream is still open.
    if (n < 0) return !platform::LastNetErrorTimedOut();
    if (unexpected != nullptr) unexpected->append(buffer, static_cast<size_t>(n));
  }
}

bool SomethingListens(uint16_t port) {
  TcpClient probe(port, 1000);
  return probe.connected();
}

platform::SocketHandle ListenOnFreeLoopbackPort(uint16_t first, uint16_t end, uint16_t* port) {
  for (uint16_t candidate = first; candidate < end; ++candidate) {
    const platform::SocketHandle listener = platform::CreateTcpSocket();
    if (listener == platform::kInvalidSocket) break;
    if (platform::BindIPv4(listener, 0x7F000001, candidate) && platform::Listen(listener, 5)) {
      *port = candidate;
      return listener;
    }
    platform::CloseSocket(listener);
  }
  return platform::kInvalidSocket;
}

}  // namespace testing_support
