// Which process holds a TCP port (win32/port_holder.cpp, posix/port_holder.cpp): for a tool that
// cannot listen to name what stands in its way.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The process that listens on TCP `port` (any local IPv4 address): its id, and its program's name
// where the system tells it (empty otherwise). 0 when nothing listens or the owner cannot be
// found (a system that does not say). `otherUser`: the process is another user's, or runs in
// another logon session (a second user logged on at once), as far as the system tells.
struct PortHolder {
  bool listening = false;
  uint32_t processId = 0;
  std::string program;
  bool otherUser = false;
};
PortHolder FindPortHolder(uint16_t port);

}  // namespace platform
