// IPv4 TCP and UDP sockets, in the terms the plug-ins and tools need (win32/network.cpp,
// posix/network.cpp, and network_common.cpp for what is the same on both).
//
// Errors, for every function here unless its comment says otherwise:
// - a bool result is true on success and false on failure;
// - a SocketHandle result is kInvalidSocket on failure;
// - an int count (Recv, Send, Peek) is the number of bytes, 0 at the end of the stream, < 0 on
//   an error;
// - a wait (WaitReadable) gives 1 when ready, 0 on timeout, -1 on an error;
// - after a failure, LastNetErrorWouldBlock and LastNetErrorTimedOut tell this thread's latest
//   socket call's kind of error, and LastNetErrorText names the error of the calls its comment
//   lists;
// - a call that returns nothing (void) cannot report a failure: the next call on the socket does.
// Addresses and ports are in host byte order.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// ---- TCP ----------------------------------------------------------------------------------------

// A socket handle as a 32-bit value on both systems (Winsock SOCKET is 32-bit on i686).
using SocketHandle = uint32_t;
constexpr SocketHandle kInvalidSocket = 0xFFFFFFFFu;

// WSAStartup(2.0) on Windows, nothing on POSIX.
bool NetStartup();
// WSACleanup on Windows, nothing on POSIX.
void NetCleanup();

SocketHandle CreateTcpSocket();
// Binds to every local IPv4 address on `port`. On POSIX SO_REUSEADDR is set first, so that a
// restarted listener binds as it would on Windows while a second live listener still fails. On
// Windows SO_EXCLUSIVEADDRUSE is set first, so that no other socket can bind the port, not even to
// one address, while ours holds it.
bool BindAnyIPv4(SocketHandle s, uint16_t port);
bool Listen(SocketHandle s, int backlog);
SocketHandle Accept(SocketHandle listening);
// Whether the latest failure was "would block" (a non-blocking socket with nothing to take).
bool LastNetErrorWouldBlock();
// The address of a connected socket's peer; false when it has none.
bool PeerIPv4(SocketHandle s, uint32_t* address);
// The error of this thread's latest failed CreateTcpSocket, Accept, BindAnyIPv4, BindIPv4 or
// OpenUdpSocket in the system's own words and number, e.g. "WSAEMFILE (10024)" or "EMFILE (24)"; no
// commas, so it fits a CSV field.
std::string LastNetErrorText();
// Whether the last failed receive ran into its receive timeout.
bool LastNetErrorTimedOut();
// recv/send of at most `length` bytes.
int Recv(SocketHandle s, void* buffer, int length);
int Send(SocketHandle s, const void* data, int length);
// recv with MSG_PEEK: copies what is waiting (at most `length` bytes) and leaves it in the socket.
int Peek(SocketHandle s, void* buffer, int length);
void CloseSocket(SocketHandle s);
bool SetNonBlocking(SocketHandle s, bool nonBlocking);
// Replies go out at once instead of waiting for the peer's delayed acknowledgement.
void SetNoDelay(SocketHandle s);
// Makes a blocked Accept on `listening` (in another thread) fail. Returns true when this has also
// released the handle (Windows: closesocket is the only way to wake accept), false when the handle
// is still open and must be closed as usual (POSIX: shutdown wakes accept and keeps the
// descriptor). Not an error result: both are success.
bool InterruptAccept(SocketHandle listening);

// Client side, for tests and tools: connects to `port` on 127.0.0.1.
bool ConnectLoopback(SocketHandle s, uint16_t port);

// Client and server sides of a program that takes addresses from its user (kvt-rigctld).
// Resolves a dotted IPv4 address or a host name to an IPv4 address.
bool ResolveIPv4(const std::string& host, uint32_t* address);
// Binds to one local IPv4 address; SO_REUSEADDR on POSIX and SO_EXCLUSIVEADDRUSE on Windows, as
// BindAnyIPv4.
bool BindIPv4(SocketHandle s, uint32_t address, uint16_t port);
// Connects within `timeoutMs`, so that an address nobody answers cannot hold the caller for the
// system's full connect timeout. The socket is blocking again afterwards.
bool ConnectIPv4(SocketHandle s, uint32_t address, uint16_t port, uint32_t timeoutMs);
// Waits up to `timeoutMs` until `s` has data, a connection to accept or its end.
int WaitReadable(SocketHandle s, uint32_t timeoutMs);
// One wait on many sockets (poll, WSAPoll on Windows), for a server that waits on all its clients
// with one thread. Each entry asks for readable (data, a connection to accept or its end) or
// writable; `ready` tells on return whether that has come, or an error, which the next Recv or
// Send tells apart. Returns how many are ready, 0 on timeout, -1 on error.
struct SocketWait {
  SocketHandle socket = kInvalidSocket;
  bool writable = false;
  bool ready = false;
};
int WaitSockets(SocketWait* sockets, size_t count, uint32_t timeoutMs);

// A receive that waits longer than this fails as an error does.
void SetReceiveTimeout(SocketHandle s, uint32_t milliseconds);
// A send that cannot hand over its bytes within this time fails (or sends part, POSIX); the
// connection is not to be used afterwards.
void SetSendTimeout(SocketHandle s, uint32_t milliseconds);
// Ends our sending side; the peer sees the end of the stream and can still answer.
void ShutdownSend(SocketHandle s);
// Closes so that the peer sees a connection reset instead of an orderly end.
void CloseWithReset(SocketHandle s);
// From another thread: makes a Recv or Send blocked on connected socket `s` return (0 or an error)
// and every later one fail at once, so that a thread waiting on a silent peer can be ended without
// polling. The handle stays open; its owner closes it as usual.
void InterruptSocket(SocketHandle s);

// ---- UDP ----------------------------------------------------------------------------------------

// A UDP socket bound to `address`:`port` (address 0 for every local address, port 0 for one the
// system picks). Bound without address reuse, so that a port another program holds is reported
// rather than shared. Close it with CloseSocket.
SocketHandle OpenUdpSocket(uint32_t address, uint16_t port);
// The local port a socket is bound to; 0 when it cannot be told.
uint16_t LocalPort(SocketHandle s);

enum class DatagramResult {
  Received,  // `*length` bytes in the buffer
  TooLong,   // the datagram did not fit the buffer; what did is in it, the rest is dropped
  TimedOut,  // nothing came within the time-out
  Failed,    // the socket failed
};
struct Datagram {
  int length = 0;
  uint32_t fromAddress = 0;  // the sender's IPv4 address
  uint16_t fromPort = 0;
};
// Waits up to `timeoutMs` for one datagram and takes it; the result says which of the above.
DatagramResult ReceiveDatagram(SocketHandle s, void* buffer, int capacity, uint32_t timeoutMs,
                               Datagram* datagram);
// Sends one datagram to `address`:`port`; true when all of it went out.
bool SendDatagram(SocketHandle s, uint32_t address, uint16_t port, const void* data, int length);

}  // namespace platform
