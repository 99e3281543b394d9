#include "platform/network.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: SIO_UDP_CONNRESET.
#include <mswsock.h>

#include <cstdio>
#include <vector>

#include "platform/network_seams.h"

namespace platform {
namespace {
SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

sockaddr_in Ipv4Address(u_long host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// The latest accept or bind error of each thread, kept apart from WSAGetLastError, which later
// calls change. In a slot of the system's thread-local storage, not a thread_local: the compiler
// emulates those with a block per thread on the heap, which a plug-in's unload does not give back.
class LastErrorSlot {
 public:
  LastErrorSlot() : index_(TlsAlloc()) {}
  ~LastErrorSlot() {
    if (index_ != TLS_OUT_OF_INDEXES) TlsFree(index_);
  }
  LastErrorSlot(const LastErrorSlot&) = delete;
  LastErrorSlot& operator=(const LastErrorSlot&) = delete;

  void Set(int error) {
    if (index_ != TLS_OUT_OF_INDEXES) TlsSetValue(index_, reinterpret_cast<void*>(intptr_t{error}));
  }
  int Get() const {
    if (index_ == TLS_OUT_OF_INDEXES) return 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(TlsGetValue(index_)));
  }

 private:
  DWORD index_;
};
LastErrorSlot g_lastError;

// Keeps `error` as the thread's latest error in both places. TlsGetValue clears the system's last
// error: it is set again afterwards, so that LastNetErrorWouldBlock still sees the error of the
// call that failed.
void KeepLastError(int error) {
  g_lastError.Set(error);
  WSASetLastError(error);
}

// The system's code for an injected Accept failure.
int AcceptFaultError(AcceptFault fault) {
  switch (fault) {
    case AcceptFault::TooManyFiles: return WSAEMFILE;
    case AcceptFault::NoBuffers: return WSAENOBUFS;
    case AcceptFault::ConnectionReset: return WSAECONNRESET;
  }
  return WSAECONNRESET;
}

bool Bind(SOCKET s, u_long host, uint16_t port) {
  // Without it another process could bind the same port to one address and take our clients.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address = Ipv4Address(host, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != SOCKET_ERROR) return true;
  KeepLastError(WSAGetLastError());
  return false;
}

const char* ErrorName(int error) {
  switch (error) {
    case WSAEMFILE: return "WSAEMFILE";
    case WSAENOBUFS: return "WSAENOBUFS";
    case WSAECONNRESET: return "WSAECONNRESET";
    case WSAEADDRINUSE: return "WSAEADDRINUSE";
    case WSAEADDRNOTAVAIL: return "WSAEADDRNOTAVAIL";
    case WSAEACCES: return "WSAEACCES";
    case WSAEINVAL: return "WSAEINVAL";
    case WSAENOTSOCK: return "WSAENOTSOCK";
    case WSAEINTR: return "WSAEINTR";
    case WSAENETDOWN: return "WSAENETDOWN";
    case WSANOTINITIALISED: return "WSANOTINITIALISED";
    default: return "WSA error";
  }
}
}  // namespace

bool NetStartup() {
  if (NetStartupFailsForTesting()) return false;
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void NetCleanup() { WSACleanup(); }

SocketHandle CreateTcpSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) KeepLastError(WSAGetLastError());
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

bool BindAnyIPv4(SocketHandle s, uint16_t port) { return Bind(Sock(s), INADDR_ANY, port); }

bool Listen(SocketHandle s, int backlog) { return ::listen(Sock(s), backlog) != SOCKET_ERROR; }

SocketHandle Accept(SocketHandle listening) {
  AcceptFault fault;
  if (TakeAcceptFault(&fault)) {
    KeepLastError(AcceptFaultError(fault));
    return kInvalidSocket;
  }
  SOCKET s = ::accept(Sock(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) KeepLastError(WSAGetLastError());
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

std::string LastNetErrorText() {
  char text[64];
  const int error = g_lastError.Get();
  std::snprintf(text, sizeof text, "%s (%d)", ErrorName(error), error);
  return text;
}

bool LastNetErrorWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
bool LastNetErrorTimedOut() { return WSAGetLastError() == WSAETIMEDOUT; }

int Recv(SocketHandle s, void* buffer, int length) {
  CountReceiveCall();
  return ::recv(Sock(s), static_cast<char*>(buffer), length, 0);
}

int Peek(SocketHandle s, void* buffer, int length) {
  CountReceiveCall();
  return ::recv(Sock(s), static_cast<char*>(buffer), length, MSG_PEEK);
}

int Send(SocketHandle s, const void* data, int length) {
  return ::send(Sock(s), static_cast<const char*>(data), length, 0);
}

void CloseSocket(SocketHandle s) { ::closesocket(Sock(s)); }

bool SetNonBlocking(SocketHandle s, bool nonBlocking) {
  u_long argument = nonBlocking ? 1 : 0;
  return ::ioctlsocket(Sock(s), FIONBIO, &argument) == 0;
}

void SetNoDelay(SocketHandle s) {
  BOOL on = TRUE;
  ::setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool ConnectLoopback(SocketHandle s, uint16_t port) {
  sockaddr_in address = Ipv4Address(INADDR_LOOPBACK, port);
  return ::connect(Sock(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != SOCKET_ERROR;
}

void SetReceiveTimeout(SocketHandle s, uint32_t milliseconds) {
  DWORD timeout = milliseconds;
  ::setsockopt(Sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
}

void SetSendTimeout(SocketHandle s, uint32_t milliseconds) {
  DWORD timeout = milliseconds;
  ::setsockopt(Sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
}

void ShutdownSend(SocketHandle s) { ::shutdown(Sock(s), SD_SEND); }

void CloseWithReset(SocketHandle s) {
  linger reset{1, 0};
  ::setsockopt(Sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  ::closesocket(Sock(s));
}

void InterruptSocket(SocketHandle s) {
  ::shutdown(Sock(s), SD_BOTH);
  // shutdown ends the stream for later calls; a receive already waiting in the system is woken by
  // cancelling the I/O pending on the handle (with WSA_OPERATION_ABORTED).
  ::CancelIoEx(reinterpret_cast<HANDLE>(Sock(s)), nullptr);
}

bool InterruptAccept(SocketHandle listening) {
  // Winsock has no other way to wake a blocked accept than closing the socket.
  ::closesocket(Sock(listening));
  return true;
}

bool BindIPv4(SocketHandle s, uint32_t host, uint16_t port) { return Bind(Sock(s), host, port); }

bool ConnectIPv4(SocketHandle s, uint32_t host, uint16_t port, uint32_t timeoutMs) {
  sockaddr_in address = Ipv4Address(host, port);
  if (!SetNonBlocking(s, true)) return false;
  bool connected =
      ::connect(Sock(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != SOCKET_ERROR;
  if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(Sock(s), &writable);
    FD_SET(Sock(s), &failed);
    timeval timeout{static_cast<long>(timeoutMs / 1000),
                    static_cast<long>(timeoutMs % 1000) * 1000};
    connected =
        ::select(0, nullptr, &writable, &failed, &timeout) == 1 && FD_ISSET(Sock(s), &writable);
  }
  return SetNonBlocking(s, false) && connected;
}

int WaitReadable(SocketHandle s, uint32_t timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Sock(s), &readable);
  timeval timeout{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  int result = ::select(0, &readable, nullptr, nullptr, &timeout);
  if (result == SOCKET_ERROR) return -1;
  return result > 0 ? 1 : 0;
}

int WaitSockets(SocketWait* sockets, size_t count, uint32_t timeoutMs) {
  std::vector<WSAPOLLFD> entries(count);
  for (size_t i = 0; i < count; ++i) {
    entries[i].fd = Sock(sockets[i].socket);
    entries[i].events = static_cast<SHORT>(sockets[i].writable ? POLLWRNORM : POLLRDNORM);
    entries[i].revents = 0;
  }
  const int result =
      ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), static_cast<INT>(timeoutMs));
  if (result == SOCKET_ERROR) return -1;
  for (size_t i = 0; i < count; ++i) sockets[i].ready = entries[i].revents != 0;
  return result;
}

SocketHandle OpenUdpSocket(uint32_t host, uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    KeepLastError(WSAGetLastError());
    return kInvalidSocket;
  }
  // Without it a datagram we sent to a closed port makes the next receive fail (WSAECONNRESET).
  BOOL off = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  // Without it another process could bind the same port and take the datagrams.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address = Ipv4Address(host, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    KeepLastError(WSAGetLastError());
    ::closesocket(s);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

uint16_t LocalPort(SocketHandle s) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(Sock(s), reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR)
    return 0;
  return ntohs(address.sin_port);
}

DatagramResult ReceiveDatagram(SocketHandle s, void* buffer, int capacity, uint32_t timeoutMs,
                               Datagram* datagram) {
  const int ready = WaitReadable(s, timeoutMs);
  if (ready < 0) return DatagramResult::Failed;
  if (ready == 0) return DatagramResult::TimedOut;
  sockaddr_in from{};
  int fromLength = sizeof from;
  const int n = ::recvfrom(Sock(s), static_cast<char*>(buffer), capacity, 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
  datagram->fromAddress = ntohl(from.sin_addr.s_addr);
  datagram->fromPort = ntohs(from.sin_port);
  if (n == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    // A datagram longer than the buffer: Windows fills the buffer, drops the rest and says so.
    if (error == WSAEMSGSIZE) {
      datagram->length = capacity;
      return DatagramResult::TooLong;
    }
    return error == WSAEWOULDBLOCK || error == WSAECONNRESET ? DatagramResult::TimedOut
                                                             : DatagramResult::Failed;
  }
  datagram->length = n;
  return DatagramResult::Received;
}

bool SendDatagram(SocketHandle s, uint32_t host, uint16_t port, const void* data, int length) {
  sockaddr_in address = Ipv4Address(host, port);
  return ::sendto(Sock(s), static_cast<const char*>(data), length, 0,
                  reinterpret_cast<sockaddr*>(&address), sizeof address) == length;
}

}  // namespace platform
