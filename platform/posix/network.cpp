/*
 * Wraps the system's IPv4 sockets, TCP and UDP, behind SocketHandle, with addresses and ports
 * passed in host byte order. A server creates a socket, binds it, listens and then accepts; a
 * client creates one and connects. Errors of creating, binding and accepting are kept per thread
 * for LastNetErrorText. The would-block and timed-out questions read errno itself, so they must be
 * asked right after the call that failed.
 */
#include "platform/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/network_seams.h"

namespace platform {
namespace {
int Fd(SocketHandle s) { return static_cast<int>(s); }

sockaddr_in Ipv4Address(uint32_t host, uint16_t port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}
// The latest accept or bind error of each thread, kept apart from errno, which later calls change.
thread_local int t_lastError = 0;

// The system's code for an injected Accept failure.
int AcceptFaultError(AcceptFault fault) {
  switch (fault) {
    case AcceptFault::TooManyFiles: return EMFILE;
    case AcceptFault::NoBuffers: return ENOBUFS;
    case AcceptFault::ConnectionReset: return ECONNRESET;
  }
  return ECONNRESET;
}

bool Bind(int fd, uint32_t host, uint16_t port) {
  // SO_REUSEADDR lets a restarted server bind its port while old connections on it still wait out
  // their end.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Ipv4Address(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  t_lastError = errno;
  return false;
}

}  // namespace

// Sockets need no start on this system, so this fails only when a test asks for it.
bool NetStartup() { return !NetStartupFailsForTesting(); }
void NetCleanup() {}

SocketHandle CreateTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) t_lastError = errno;
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

bool BindAnyIPv4(SocketHandle s, uint16_t port) { return Bind(Fd(s), INADDR_ANY, port); }

bool Listen(SocketHandle s, int backlog) { return ::listen(Fd(s), backlog) == 0; }

SocketHandle Accept(SocketHandle listening) {
  AcceptFault fault;
  if (TakeAcceptFault(&fault)) {
    // Both are set, as after a real failure: LastNetErrorText reads t_lastError,
    // LastNetErrorWouldBlock reads errno.
    errno = t_lastError = AcceptFaultError(fault);
    return kInvalidSocket;
  }
  int fd;
  // A signal, or a client that gave up while still queued, says nothing about the listening
  // socket, so the next connection is tried; other errors go to the caller.
  do {
    fd = ::accept4(Fd(listening), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) t_lastError = errno;
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

std::string LastNetErrorText() {
  // The symbolic name, or null for an unknown code: the text reads like "EMFILE (24)" or "error
  // (9999)".
  const char* name = ::strerrorname_np(t_lastError);
  char text[64];
  std::snprintf(text, sizeof text, "%s (%d)", name != nullptr ? name : "error", t_lastError);
  return text;
}

// A non-blocking socket that would have to wait and an expired receive or send timeout both give
// EAGAIN, so this test and the next are the same; the caller knows from the socket's mode which
// one applies.
bool LastNetErrorWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
bool LastNetErrorTimedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Returns the bytes read, 0 once the peer has ended its stream, or -1 with errno set. A signal
// restarts the call, and with it any receive timeout.
int Recv(SocketHandle s, void* buffer, int length) {
  CountReceiveCall();
  ssize_t n;
  do {
    n = ::recv(Fd(s), buffer, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// MSG_PEEK leaves the bytes queued, so the next Recv gets them again.
int Peek(SocketHandle s, void* buffer, int length) {
  CountReceiveCall();
  ssize_t n;
  do {
    n = ::recv(Fd(s), buffer, static_cast<size_t>(length), MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// The result can be less than `length`, for instance when a send timeout expires after a part was
// queued; the rest is left to the caller.
int Send(SocketHandle s, const void* data, int length) {
  // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE in the host process.
  ssize_t n;
  do {
    n = ::send(Fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

void CloseSocket(SocketHandle s) { ::close(Fd(s)); }

bool SetNonBlocking(SocketHandle s, bool nonBlocking) {
  int flags = ::fcntl(Fd(s), F_GETFL, 0);
  if (flags < 0) return false;
  // F_SETFL replaces the whole set of status flags, so the others are carried over.
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(Fd(s), F_SETFL, flags) == 0;
}

void SetNoDelay(SocketHandle s) {
  int on = 1;
  ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool ConnectLoopback(SocketHandle s, uint16_t port) {
  sockaddr_in address = Ipv4Address(INADDR_LOOPBACK, port);
  return ::connect(Fd(s), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void SetReceiveTimeout(SocketHandle s, uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500000 microseconds, as the second field must stay below a million. 0
  // ms means no timeout: a receive then waits without limit.
  timeval timeout{static_cast<time_t>(milliseconds / 1000),
                  static_cast<suseconds_t>(milliseconds % 1000) * 1000};
  ::setsockopt(Fd(s), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void SetSendTimeout(SocketHandle s, uint32_t milliseconds) {
  // Split as in SetReceiveTimeout, and 0 again means no limit.
  timeval timeout{static_cast<time_t>(milliseconds / 1000),
                  static_cast<suseconds_t>(milliseconds % 1000) * 1000};
  ::setsockopt(Fd(s), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Ends only our direction, after the queued data; what the peer still sends can be received.
void ShutdownSend(SocketHandle s) { ::shutdown(Fd(s), SHUT_WR); }

void CloseWithReset(SocketHandle s) {
  // Lingering for zero seconds makes close discard unsent data and send a reset instead of the
  // ordinary end.
  linger reset{1, 0};
  ::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(Fd(s));
}

// Wakes a thread blocked on the socket but keeps the descriptor open, so its number cannot pass to
// another socket while that thread still uses it.
void InterruptSocket(SocketHandle s) { ::shutdown(Fd(s), SHUT_RDWR); }

bool InterruptAccept(SocketHandle listening) {
  // shutdown wakes a blocked accept with EINVAL and keeps the descriptor, so its number cannot be
  // reused by another socket before the owner closes it.
  ::shutdown(Fd(listening), SHUT_RDWR);
  return false;
}

bool BindIPv4(SocketHandle s, uint32_t host, uint16_t port) { return Bind(Fd(s), host, port); }

// Connects without blocking so that poll can bound the wait, then makes the socket blocking again
// whether or not it connected. Failing to restore that mode also counts as a failed connect.
bool ConnectIPv4(SocketHandle s, uint32_t host, uint16_t port, uint32_t timeoutMs) {
  sockaddr_in address = Ipv4Address(host, port);
  if (!SetNonBlocking(s, true)) return false;
  bool connected = ::connect(Fd(s), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // After EINTR the connection attempt goes on in the background, so it is waited for just like
  // EINPROGRESS.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    pollfd entry{Fd(s), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // Writable only means that the attempt has ended; SO_ERROR tells how. A poll that times out or
    // is interrupted does not return 1 and counts as not connected.
    connected = ::poll(&entry, 1, static_cast<int>(timeoutMs)) == 1 &&
                ::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  return SetNonBlocking(s, false) && connected;
}

int WaitReadable(SocketHandle s, uint32_t timeoutMs) {
  pollfd entry{Fd(s), POLLIN, 0};
  int result = ::poll(&entry, 1, static_cast<int>(timeoutMs));
  // An interrupted wait looks like a timeout, so 0 can come before the time is up. A hangup or
  // socket error gives 1, and the next receive reports it.
  if (result < 0) return errno == EINTR ? 0 : -1;
  return result > 0 ? 1 : 0;
}

int WaitSockets(SocketWait* sockets, size_t count, uint32_t timeoutMs) {
  std::vector<pollfd> entries(count);
  for (size_t i = 0; i < count; ++i) {
    const short events = sockets[i].writable ? POLLOUT : POLLIN;
    entries[i] = pollfd{Fd(sockets[i].socket), events, 0};
  }
  const int result = ::poll(entries.data(), entries.size(), static_cast<int>(timeoutMs));
  // This returns before the `ready` flags are written, so they keep their earlier values and count
  // only when the result is above 0.
  if (result < 0) return errno == EINTR ? 0 : -1;
  // poll reports errors and hangups unasked, so `ready` means that a call will have an answer, not
  // that it will succeed.
  for (size_t i = 0; i < count; ++i) sockets[i].ready = entries[i].revents != 0;
  return result;
}

// Port 0 lets the system choose one, which LocalPort then tells. SO_REUSEADDR is not set here, so
// a port already taken makes the bind fail.
SocketHandle OpenUdpSocket(uint32_t host, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    t_lastError = errno;
    return kInvalidSocket;
  }
  sockaddr_in address = Ipv4Address(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved before close can change errno.
    t_lastError = errno;
    ::close(fd);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(fd);
}

uint16_t LocalPort(SocketHandle s) {
  sockaddr_in address;
  socklen_t length = sizeof address;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

DatagramResult ReceiveDatagram(SocketHandle s, void* buffer, int capacity, uint32_t timeoutMs,
                               Datagram* datagram) {
  const int ready = WaitReadable(s, timeoutMs);
  if (ready < 0) return DatagramResult::Failed;
  if (ready == 0) return DatagramResult::TimedOut;
  sockaddr_in from;
  socklen_t fromLength = sizeof from;
  std::memset(&from, 0, sizeof from);
  // MSG_TRUNC: the datagram's full length, so that one longer than the buffer is told apart.
  const ssize_t n =
      ::recvfrom(Fd(s), buffer, static_cast<size_t>(capacity), MSG_TRUNC | MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) {
    // A datagram can vanish between poll and receive, for instance over a bad checksum;
    // MSG_DONTWAIT keeps the call from blocking then, and the result is TimedOut rather than a
    // failure.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? DatagramResult::TimedOut
                                                                     : DatagramResult::Failed;
  }
  datagram->fromAddress = ntohl(from.sin_addr.s_addr);
  datagram->fromPort = ntohs(from.sin_port);
  // With a capacity of 1024, a datagram of 1500 bytes gives n = 1500, a length of 1024 and
  // TooLong; the bytes beyond the buffer are lost.
  datagram->length = n > capacity ? capacity : static_cast<int>(n);
  return n > capacity ? DatagramResult::TooLong : DatagramResult::Received;
}

bool SendDatagram(SocketHandle s, uint32_t host, uint16_t port, const void* data, int length) {
  sockaddr_in address = Ipv4Address(host, port);
  const ssize_t n = ::sendto(Fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&address), sizeof address);
  // A datagram goes out whole or not at all, so there is no rest to send; an error gives -1 and
  // thus false.
  return n == length;
}

}  // namespace platform
