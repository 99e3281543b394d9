// Which program on this computer is at the other end of a TCP connection we accepted
// (win32/connection_owner.cpp, posix/connection_owner.cpp): for a status display that names a
// client by its program rather than by 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

#include "platform/network.h"

namespace platform {

struct ConnectionOwner {
  uint32_t processId = 0;
  std::string program;  // the executable's file name, e.g. "rigctl" or "wsjtx.exe"
};

// The process that holds the client's end of accepted connection `s`, from the system's table of
// TCP connections (GetExtendedTcpTable on Windows; /proc/net/tcp and the processes' socket
// descriptors on Linux). False when the client is on another computer, has gone, belongs to
// another user whose processes we may not look into, or the system does not tell.
bool FindConnectionOwner(SocketHandle s, ConnectionOwner* owner);

}  // namespace platform
