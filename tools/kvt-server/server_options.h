// The options kvt-cat and kvt-rigctld share (--port, --listen, --allow, --read-only, --kvt), read
// beside a tool's own, and their usage lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "kvtbridge/protocol.h"
#include "tools/kvt-common/options.h"

namespace kvtserver {

struct Options {
  uint16_t port = 0;
  std::string listen;  // empty: 127.0.0.1, or every address with --allow
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
  std::vector<allowlist::Network> allow;  // empty: every client that reaches the port
  bool readOnly = false;
};

enum class Parsed {
  Serve,
  Help,     // --help or -h: the tool prints its usage to stdout and ends with 0
  Mistake,  // the reason in `error`; the tool prints it with its usage and ends with 2
};

// Reads the shared options and the tool's own (`toolOptions`); --help wins over what follows it.
// Without --listen, the listening address is 127.0.0.1, or 0.0.0.0 with --allow.
Parsed ParseOptions(int argc, char** argv, const std::vector<kvtcommon::OptionRule>& toolOptions,
                    Options* options, std::string* error);

// Prints the usage lines of the options ParseOptions takes besides --port.
void PrintSharedOptions(std::FILE* to);

}  // namespace kvtserver
