// A TCP connection read in lines: the one line client of our tools and tests. KvtClient speaks the
// KVTBridge protocol over it; the tests' clients (tests/support/tcp_client.h, the end-to-end
// tests' LineClient) use it as it is, to send bytes and see exactly what comes back.
//
// Bytes received past a line's LF are kept for the next read, so lines, byte counts and the end of
// the stream are all read through it. Every read waits at most the receive time-out set on it.
// Ownership and threading: it owns its socket and closes it when closed or destroyed; one thread at
// a time uses it. It does not start the network (platform::NetStartup): its user does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/network.h"

namespace kvtclient {

class LineConnection {
 public:
  LineConnection() = default;
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  bool IsOpen() const { return socket_ != platform::kInvalidSocket; }
  platform::SocketHandle Handle() const { return socket_; }
  // Connects to `address`:`port` (host byte order) within `timeoutMs`, from local address `from`
  // when it is not 0; closes what was open first. False when no connection was made.
  bool Connect(uint32_t address, uint16_t port, uint32_t timeoutMs, uint32_t from = 0);
  // Takes over a socket connected elsewhere (closing what was open first).
  void Adopt(platform::SocketHandle connected);
  void SetReceiveTimeout(uint32_t milliseconds);

  // Sends all of `bytes`; false when the connection failed first.
  bool Send(const std::string& bytes);

  enum class Outcome {
    Line,      // a whole line
    Ended,     // the peer ended the stream or reset it
    TimedOut,  // nothing more within the receive time-out
    TooLong,   // more than the longest line allowed without an LF
  };
  // One line, without its LF, into `line`. Otherwise `line` gets what came before (and it is not
  // read again).
  Outcome ReadLine(std::string* line, size_t longest = std::numeric_limits<size_t>::max());
  // Bytes that came and were not read yet, taking in what has arrived without waiting.
  bool HasUnread();
  // Exactly `count` bytes, or fewer when the stream ended, failed or the time-out passed first.
  std::string Read(size_t count);
  // Reads until the stream ends: true when it ends (orderly or reset) before the time-out, with
  // whatever came first appended to `unexpected` (when given).
  bool WaitForEnd(std::string* unexpected);

  void ShutdownSend();
  // Closes with a reset instead of an orderly end.
  void Reset();
  void Close();

 private:
  // One receive into pending_; false, with why in `failure`, when no bytes came.
  bool Receive(Outcome* failure);

  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::string pending_;  // received and not read yet
};

}  // namespace kvtclient
