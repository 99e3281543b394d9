// kvt-scan's command line, read into the job and where KVTBridge is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvtbridge/protocol.h"
#include "tools/kvt-scan/scan_job.h"

namespace kvtscan {

struct CommandLine : ScanJob {
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
  bool help = false;
};

// False, with the reason naming the option in `error`, for a command line that is wrong.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error);

}  // namespace kvtscan
