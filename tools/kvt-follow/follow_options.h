// kvt-follow's command line, read into what the program and the follower need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "kvtbridge/protocol.h"
#include "tools/kvt-follow/follower.h"

namespace kvtfollow {

enum class SourceKind { None, Rigctld, Flrig, Udp };

constexpr uint16_t kDefaultFlrigPort = 12345;
constexpr uint16_t kDefaultUdpPort = 12060;

struct CommandLine {
  SourceKind source = SourceKind::None;
  std::string host;   // rigctld's or flrig's
  uint16_t port = 0;  // rigctld's, flrig's or the UDP port
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
  std::vector<allowlist::Network> allow;  // --udp: whom packets are taken from
  Direction direction = Direction::Follow;
  int64_t offsetHz = 0;
  bool mode = true;
  uint32_t intervalMs = kDefaultIntervalMs;
  bool help = false;
};

// False, with the reason naming the option in `error`, for a command line that is wrong.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error);

}  // namespace kvtfollow
