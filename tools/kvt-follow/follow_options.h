// kvt-follow's command line, read into what the program and the follower need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvtbridge/protocol.h"
#include "tools/kvt-follow/follow_job.h"

namespace kvtfollow {

// The job (its allow-list filled in with this computer when none is given), and where KVTBridge is.
struct CommandLine : FollowJob {
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
  bool help = false;
};

// False, with the reason naming the option in `error`, for a command line that is wrong.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error);

}  // namespace kvtfollow
