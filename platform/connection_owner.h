// Which program on this computer is at the other end of a TCP connection we accepted
// (win32/connection_owner.cpp, posix/connection_owner.cpp): for a status display that names a
// client by its program rather than by 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/network.h"

namespace platform {

struct ConnectionOwner {
  uint32_t processId = 0;  // 0: not known
  std::string program;     // the executable's file name, e.g. "rigctl" or "wsjtx.exe"
};

// For each accepted connection in `sockets`, the process that holds the client's end, from one
// reading of the system's table of TCP connections (GetExtendedTcpTable on Windows; /proc/net/tcp
// and the processes' socket descriptors on Linux); process 0 where the client is on another
// computer, has gone, belongs to another user whose processes we may not look into, or the system
// does not tell. One reading for many: it takes a while (all connections, all processes).
std::vector<ConnectionOwner> FindConnectionOwners(const std::vector<SocketHandle>& sockets);

// The same for one connection; false where its owner is not known.
inline bool FindConnectionOwner(SocketHandle s, ConnectionOwner* owner) {
  *owner = FindConnectionOwners({s})[0];
  return owner->processId != 0;
}

}  // namespace platform
