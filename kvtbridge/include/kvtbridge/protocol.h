// KVTBridge's TCP text protocol: the facts a client of ours needs, stated here once and included by
// the plug-in, its tools, tests and benchmarks.
//
// A client connects to kPort on any local IPv4 address and sends lines ending in LF; each command
// gets at most one line back, ending in LF. A line that cannot be used gets no answer. "QUIT" ends
// the session. GET VERSION answers kVersionReply. Commands and mode keywords are listed by HELP;
// the mode table is xrs/mode_names.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvtbridge/version.h"

namespace kvtbridge {

constexpr uint16_t kPort = 21685;

// A line of up to this many bytes, its LF included, is served; a longer one is read on to its LF
// and dropped, so that a client cannot make the plug-in hold an unbounded line.
constexpr size_t kMaxLineBytes = 4096;

// The caption of the About box shown at each start: the server's operator (and xrs-sim) close it.
constexpr char kAboutCaption[] = "About the KVT Bridge for Tessaly Plug-in";

}  // namespace kvtbridge
