// Network code that is the same on both systems: getaddrinfo and getpeername are in both socket
// libraries, and the test seams' state.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <mutex>

#include "platform/locks.h"
#include "platform/network.h"
#include "platform/network_seams.h"

namespace platform {
namespace {
#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

std::atomic<bool> g_failStartup{false};
std::atomic<uint32_t> g_receiveCalls{0};

// Guards the fault kind and its count as a pair, so a taker cannot combine a new count with the
// previous kind.
platform::Mutex g_faultMutex;
AcceptFault g_fault = AcceptFault::TooManyFiles;  // guarded by g_faultMutex
int g_faultCount = 0;                             // guarded by g_faultMutex
}  // namespace

void SetNetStartupFailureForTesting(bool fail) { g_failStartup = fail; }
bool NetStartupFailsForTesting() { return g_failStartup; }

// Relaxed order is enough because the counter publishes no other data; the atomic add still loses
// no concurrent calls.
void CountReceiveCall() { g_receiveCalls.fetch_add(1, std::memory_order_relaxed); }
uint32_t ReceiveCallsForTesting() { return g_receiveCalls.load(std::memory_order_relaxed); }

// Replaces whatever was left of an earlier setting rather than adding to it; a count of 0 or less
// turns injection off.
void SetAcceptFaultForTesting(AcceptFault fault, int count) {
  std::lock_guard<platform::Mutex> lock(g_faultMutex);
  g_fault = fault;
  g_faultCount = count;
}

// After a count of 2, two calls return true and the third returns false, leaving `*fault`
// untouched.
bool TakeAcceptFault(AcceptFault* fault) {
  std::lock_guard<platform::Mutex> lock(g_faultMutex);
  if (g_faultCount <= 0) return false;
  --g_faultCount;
  *fault = g_fault;
  return true;
}

bool PeerIPv4(SocketHandle s, uint32_t* address) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(static_cast<NativeSocket>(s), reinterpret_cast<sockaddr*>(&peer), &length) !=
          0 ||
      peer.sin_family != AF_INET) {
    return false;
  }
  *address = ntohl(peer.sin_addr.s_addr);
  return true;
}

// Takes just the first result of a lookup that may block on name resolution; `*address` stays
// unchanged on failure.
bool ResolveIPv4(const std::string& host, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

}  // namespace platform
