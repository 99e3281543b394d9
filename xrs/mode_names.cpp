/*
 * Turns mode numbers into names and back by position in one table, so the order of the entries is
 * the numbering: 1 is AM.
 */
#include "xrs/mode_names.h"

#include <cctype>

namespace xrs {

const char* const ModeNames[kModeCount] = {
    "CW",  "AM",  "FMN", "FMW", "LSB", "USB",  "FMM",  "FSK", "AMS",  "DAB", "FM3",
    "FM6", "AMN", "DSB", "ISB", "PM",  "AMSU", "AMSL", "DRM", "APCO", "UDM",
};

const char* ModeName(int32_t index) {
  return index >= 0 && index < kModeCount ? ModeNames[index] : nullptr;
}

std::string ModeNameOrNumber(int32_t index) {
  const char* name = ModeName(index);
  return name != nullptr ? std::string(name) : std::to_string(index);
}

int32_t ModeIndex(const std::string& name) {
  for (int32_t i = 0; i < kModeCount; ++i) {
    const std::string candidate = ModeNames[i];
    bool same = candidate.size() == name.size();
    for (size_t c = 0; same && c < candidate.size(); ++c) {
      // Only the name asked for is raised to upper case, so the table entries must be in upper
      // case to match.
      same = std::toupper(static_cast<unsigned char>(name[c])) == candidate[c];
    }
    if (same) return i;
  }
  return -1;
}

}  // namespace xrs
