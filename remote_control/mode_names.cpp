/*
 * Looks mode names up in one fixed table, with a single range check behind both lookups.
 */
#include "remote_control/mode_names.h"

namespace kvt {

// Position is the index: LSB is 4, UDM is 20.
const char* const ModeNames[kModeCount] = {
    "CW",  "AM",  "FMN", "FMW", "LSB", "USB", "FMM",  "FSK",  "AMS", "DAB", "FM3",
    "FM6", "AMN", "DSB", "ISB", "PM",  "AMSU", "AMSL", "DRM", "APCO", "UDM",
};

const char* ModeName(int32_t index) {
  return index >= 0 && index < kModeCount ? ModeNames[index] : nullptr;
}

std::string ModeNameOrNumber(int32_t index) {
  const char* name = ModeName(index);
  return name != nullptr ? std::string(name) : std::to_string(index);
}

}  // namespace kvt
