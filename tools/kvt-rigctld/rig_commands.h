// The rigctld protocol as Hamlib's "NET rigctl" rig (model 2) speaks it: one command per line, a
// short letter or a long name after a backslash, answered in the default form or, after a leading
// '+', ';', '|' or ',', in the extended form. Each line is served by KVTBridge GET and SET
// commands.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvt-client/receiver_feed.h"

namespace kvtrigctld {

// What the commands ask of the receiver, and what a set came to (tools/kvt-client).
using Receiver = kvtclient::Receiver;
using SetOutcome = kvtclient::SetOutcome;

// Hamlib's error codes, as "RPRT -n" sends them.
enum RigError : int {
  kRigOk = 0,
  kRigInvalid = 1,         // RIG_EINVAL: bad or missing argument, out-of-range value
  kRigNotImplemented = 4,  // RIG_ENIMPL: a command this server does not know
  // RIG_ETIMEOUT: KVTBridge not reachable, gone or silent. Hamlib 4.5 and 4.6 print "Communication
  // timed out" for it and ask once more; RIG_EIO, the obvious code, makes both take the link to
  // the bridge for lost and print nothing for the command.
  kRigTimeout = 5,
  // RIG_ERJCTED: a set that KVTBridge took but the receiver did not carry out within
  // kvtclient::kSetWaitMs, or a frequency beyond a known edge of its range (at once).
  kRigRejected = 9,
  // RIG_ENAVAIL: a command the receiver cannot carry out, or one that would change it from a
  // read-only bridge (--read-only). Hamlib 4.5 and 4.6 print "Feature not available" for it;
  // rigctld's own refusal, RIG_ESECURITY, reads "password not provided", which is not so here,
  // and 4.6's RIG_EACCESS ("Access denied") leaves Hamlib 4.5's rigctl hanging.
  kRigNotAvailable = 11,
  kRigPowerOff = 20,  // RIG_EPOWER: the receiver is off and takes no settings
};

// The receiving range the bridge announces and accepts, in Hz: KVTBridge reports none, so it
// covers the receivers the plug-in serves (9 kHz to 3.5 GHz).
constexpr double kMinFrequencyHz = 9000.0;
constexpr double kMaxFrequencyHz = 3500000000.0;

// A set is answered once the receiver reports the new value (or what it made of it), so that a
// read right after the answer returns it, as with rigctld and a real rig (kvtclient::Receiver).

// The longest line taken from a client, its line end included.
constexpr size_t kMaxLineBytes = 1024;

struct Response {
  std::string text;    // everything to send back, line ends included; empty for a blank line
  bool close = false;  // the client asked to end the connection
};

// Serves one line (without its line end). With `readOnly`, a command that would change the receiver
// (frequency, mode, level, function, power) is answered kRigNotAvailable and nothing reaches the
// receiver; reads are served as usual.
Response HandleLine(const std::string& line, Receiver& receiver, bool readOnly = false);
// The answer to a line that was longer than kMaxLineBytes.
std::string OverlongLineResponse();

}  // namespace kvtrigctld
