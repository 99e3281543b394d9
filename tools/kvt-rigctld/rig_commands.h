// The rigctld protocol as Hamlib's "NET rigctl" rig (model 2) speaks it: one command per line, a
// short letter or a long name after a backslash, answered in the default form or, after a leading
// '+', ';', '|' or ',', in the extended form. Each line is served by KVTBridge GET and SET
// commands.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvt-rigctld/kvt_link.h"

namespace rigctld {

// Hamlib's error codes, as "RPRT -n" sends them.
enum RigError : int {
  kRigOk = 0,
  kRigInvalid = 1,         // RIG_EINVAL: bad or missing argument, out-of-range value
  kRigNotImplemented = 4,  // RIG_ENIMPL: a command this server does not know
  kRigIo = 6,              // RIG_EIO: KVTBridge not reachable or gone
  kRigNotAvailable = 11,   // RIG_ENAVAIL: a command the receiver cannot carry out
  kRigPowerOff = 20,       // RIG_EPOWER: the receiver is off and takes no settings
};

// The receiving range the bridge announces and accepts, in Hz: KVTBridge reports none, so it
// covers the receivers the plug-in serves (9 kHz to 3.5 GHz).
constexpr double kMinFrequencyHz = 9000.0;
constexpr double kMaxFrequencyHz = 3500000000.0;

// The longest line taken from a client, its line end included.
constexpr size_t kMaxLineBytes = 1024;

struct Response {
  std::string text;    // everything to send back, line ends included; empty for a blank line
  bool close = false;  // the client asked to end the connection
};

// Serves one line (without its line end).
Response HandleLine(const std::string& line, Receiver& receiver);
// The answer to a line that was longer than kMaxLineBytes.
std::string OverlongLineResponse();

}  // namespace rigctld
