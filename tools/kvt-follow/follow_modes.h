// The transceiver's mode names against the receiver's (KVTBridge's names, xrs/mode_names.h), for
// the sources that name modes in words of their own: flrig (each rig's own names) and the radio
// information a logger broadcasts. Hamlib's names (rigctld) are kvt-rigctld's table
// (tools/kvt-rigctld/mode_map.h). One table each way; docs/kvt-follow.md shows both.
#pragma once

#include <string>
#include <vector>

namespace kvtfollow {

// The receiver's mode for a transceiver's mode name, in any case; empty for a name the table does
// not know, which leaves the receiver's mode as it is.
std::string ReceiverModeFor(const std::string& transceiverMode);
// The transceiver mode names that stand for a receiver mode, best first: a led transceiver takes
// the first of them that it offers. Empty for a mode no transceiver has (DAB, DRM, ...).
const std::vector<std::string>& TransceiverModesFor(const std::string& receiverMode);

}  // namespace kvtfollow
