// ModeNames: the receiver's demodulation modes by index, shared by the GET MODE reply, SET MODE and
// the log lines.
#pragma once

#include <cstdint>
#include <string>

namespace kvt {

constexpr int kModeCount = 21;
extern const char* const ModeNames[kModeCount];

// The mode's name, or null for an index outside 0 to 20.
const char* ModeName(int32_t index);
// The mode's name, or the index in decimal when it has none (for log lines).
std::string ModeNameOrNumber(int32_t index);

}  // namespace kvt
