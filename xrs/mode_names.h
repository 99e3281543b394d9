// ModeNames: the receiver's demodulation modes by index, as KVTBridge's protocol names them. The
// names are part of the server contract: KVTBridge answers and takes them, and xrs-sim, quillctl
// and kvt-rigctld read and print them.
#pragma once

#include <cstdint>
#include <string>

namespace xrs {

constexpr int kModeCount = 21;
extern const char* const ModeNames[kModeCount];

// The mode's name, or null for an index outside 0 to 20.
const char* ModeName(int32_t index);
// The mode's name, or the index in decimal when it has none (for log lines).
std::string ModeNameOrNumber(int32_t index);
// The index of the mode whose name equals `name` in any case, or -1 when none does.
int32_t ModeIndex(const std::string& name);

}  // namespace xrs
