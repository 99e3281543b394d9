// The SET commands: each checks and converts its argument and parks the request in its slot of
// PendingCommands; the server's thread hands it over at a later notification. "OK" says that the
// request was taken, not that the receiver has followed it.
#pragma once

#include <cstdint>
#include <string>

namespace kvtbridge {

class Socket;

// A SET MODE keyword and the mode index it selects.
struct ModeKeyword {
  const char* keyword;
  int32_t mode;
};
// In the order they are tried: a keyword that another begins with comes after it.
extern const ModeKeyword ModeKeywords[22];

// Takes a normalised line that matched no other command (upper case, trimmed, its LF kept) and
// sends at most one reply, "OK". SET lines are taken only while the receiver's power is above 0.
void HandleSetCommand(const std::string& line, Socket& connection);

}  // namespace kvtbridge
