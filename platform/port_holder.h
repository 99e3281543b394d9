// Which process holds a TCP port (win32/port_holder.cpp, posix/port_holder.cpp): for a tool that
// cannot listen to name what stands in its way.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The process that listens on TCP `port` (any local IPv4 address): its id, and its program's name
// where the system tells it (empty otherwise). 0 when nothing listens or the owner cannot be
// found (another user's process, or a system that does not say).
struct PortHolder {
  bool listening = false;
  uint32_t processId = 0;
  std::string program;
};
PortHolder FindPortHolder(uint16_t port);

}  // namespace platform
