// A small TCP client for tests: connects to a port on 127.0.0.1 and never waits longer than its
// timeout, so a failing test fails instead of hanging. It reads through the tools' line connection
// (tools/kvt-client/line_connection.h), showing the bytes as they came, line feeds included.
#pragma once

#include <cstdint>
#include <string>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "tools/kvt-client/line_connection.h"

namespace testing_support {

constexpr uint16_t kKvtPort = kvtbridge::kPort;

class TcpClient {
 public:
  explicit TcpClient(uint16_t port = kKvtPort, uint32_t timeoutMs = 5000);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return connection_.IsOpen(); }
  void Send(const std::string& bytes);
  // Exactly `count` bytes, or fewer when the connection ended or the timeout passed.
  std::string Read(size_t count);
  // One line with its LF, or what came before the end or the timeout.
  std::string ReadLine();
  // Sends the line (an LF is added) and reads one reply line.
  std::string Ask(const std::string& line);
  // True when the peer ends the stream (orderly or reset) before the timeout, with nothing sent
  // first; bytes that arrive instead are kept in `unexpected`.
  bool WaitForEnd(std::string* unexpected = nullptr);
  void ShutdownSend();
  // Closes with a reset instead of an orderly end.
  void Reset();
  void Close();

 private:
  bool netStarted_ = false;
  kvtclient::LineConnection connection_;
};

// Whether anything accepts a connection on `port` right now.
bool SomethingListens(uint16_t port = kKvtPort);

// A socket listening on 127.0.0.1 at the first port from `first` up to (not including) `end` that
// nothing else holds, for a test's fake server; kInvalidSocket when there was none. The port is put
// in `port`.
platform::SocketHandle ListenOnFreeLoopbackPort(uint16_t first, uint16_t end, uint16_t* port);

}  // namespace testing_support
