// The TCP socket layer: `Socket`, one connected stream read and written in lines, and
// `SocketServer`, a listening socket that hands out a new `Socket` per accepted connection.
// SocketCount counts the sockets alive; the network stack is started before the first and cleaned
// up after the last.
//
// Errors are thrown as one of the constant texts below (const char*); a catch tells them apart by
// SocketErrorOf, never by their words. Only the listener's catch-all handles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvtbridge/protocol.h"
#include "platform/network.h"

namespace kvtbridge {

// The texts the socket layer throws, each written once here.
inline constexpr char kNetworkNotStarted[] = "Could not start WSA";
inline constexpr char kSocketNotMade[] = "INVALID_SOCKET";  // not created, or not bound
inline constexpr char kAcceptFailed[] = "Invalid Socket";

enum class SocketError { NetworkNotStarted, SocketNotMade, AcceptFailed, Other };

// Which of the texts above `thrown` is (by identity: each is thrown as the constant itself).
SocketError SocketErrorOf(const char* thrown);

class Socket {
 public:
  // A fresh TCP stream socket (the `Socket` part of a `SocketServer`).
  Socket();
  // Takes over an accepted connection.
  explicit Socket(platform::SocketHandle accepted);
  // Closes the socket unless `Close` already has.
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // One line, read with a peek and a receive per chunk so that nothing after its LF leaves the
  // socket. The line keeps its LF (and any CR or other byte). At end of stream: what was read so
  // far, empty when nothing. On a receive error: empty, the partial line is lost. So an empty
  // result always means the connection is over. A line longer than kMaxLineBytes is read to its LF
  // and dropped; the next line is returned in its place.
  std::string ReceiveLine();
  // Sends the text and one LF, in one send unless the system takes only part. A send that fails,
  // or that has not handed over every byte within the send time-out, marks the socket failed.
  void SendLine(std::string text);
  // Bounds each SendLine to `milliseconds` (0: no bound, the default).
  void SetSendTimeout(uint32_t milliseconds);
  // Whether a SendLine failed or timed out: the connection is then of no further use.
  bool SendFailed() const { return sendFailed; }
  // Closes the handle and lowers SocketCount; later calls, and destruction, do nothing more.
  void Close();

  platform::SocketHandle Handle() const { return handle; }

  // A client from a watch-only network (KVTBridge.ini): its SET lines get no answer and store
  // nothing. Set by the listener before the session starts.
  bool watchOnly = false;

 protected:
  // For a server whose handle another thread has already released (to wake its blocked accept):
  // counts the socket as closed without closing the handle again.
  void ForgetClosedHandle();

  platform::SocketHandle handle = platform::kInvalidSocket;

 private:
  // Takes at most `room` bytes into `chunk`, none past the first LF: the count, 0 at the end of the
  // stream, -1 on error.
  int TakeThroughLineFeed(char* chunk, int room, bool* endsLine);
  // Reads and discards up to and including the next LF (through a kMaxLineBytes `chunk`); false
  // when the connection ended first.
  bool DropThroughLineFeed(char* chunk);
  bool closed = false;
  bool sendFailed = false;
  uint32_t sendTimeoutMs = 0;
};

class SocketServer : public Socket {
 public:
  // Binds port on one local IPv4 address (host byte order; 0, the default, is every address) and
  // listens. type 1 = non-blocking, any other blocking. Throws kSocketNotMade when the socket
  // cannot be created or bound (platform::LastNetErrorText says why); nothing is left open then.
  SocketServer(int port, int backlog, int type, uint32_t address = 0);

  // The next connection as a new heap `Socket` owned by the caller; null when a non-blocking server
  // has none waiting (or memory ran out, in which case the connection is closed). Throws
  // kAcceptFailed on any other failure.
  Socket* Accept();

  using Socket::ForgetClosedHandle;
};

// SocketCount: the sockets alive, the listening one included.
int SocketCount();

}  // namespace kvtbridge
