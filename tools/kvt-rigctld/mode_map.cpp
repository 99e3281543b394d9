#include "tools/kvt-rigctld/mode_map.h"

#include <cstddef>

#include "xrs/mode_names.h"

namespace kvtrigctld {
namespace {

// Hamlib's name for each KVTBridge mode, by mode index (empty: no counterpart).
const char* const kHamlibByIndex[xrs::kModeCount] = {
    "CW",      // CW
    "AM",      // AM
    "FM",      // FMN: narrow FM, Hamlib's plain FM
    "WFM",     // FMW: broadcast FM
    "LSB",     // LSB
    "USB",     // USB
    "FM",      // FMM: medium FM, nearest is FM
    "RTTY",    // FSK
    "SAM",     // AMS: synchronous AM
    "",        // DAB
    "FMN",     // FM3
    "FMN",     // FM6
    "AMN",     // AMN
    "DSB",     // DSB
    "ISBUSB",  // ISB: both sidebands; Hamlib names ISB by the side it monitors
    "",        // PM
    "SAH",     // AMSU: synchronous AM, upper sideband
    "SAL",     // AMSL: synchronous AM, lower sideband
    "",        // DRM
    "P25",     // APCO
    "",        // UDM
};

struct HamlibMode {
  const char* name;
  int bit;          // Hamlib's mode bit
  const char* kvt;  // KVTBridge's mode
};
// Hamlib modes the receiver can take. The data ("PKT") modes are the plain ones on a receiver:
// decoders ask for them.
const HamlibMode kSettable[] = {
    {"AM", 0, "AM"},       {"CW", 1, "CW"},       {"USB", 2, "USB"},    {"LSB", 3, "LSB"},
    {"RTTY", 4, "FSK"},    {"FM", 5, "FMN"},      {"WFM", 6, "FMW"},    {"AMS", 9, "AMS"},
    {"PKTLSB", 10, "LSB"}, {"PKTUSB", 11, "USB"}, {"PKTFM", 12, "FMN"}, {"SAM", 16, "AMS"},
    {"SAL", 17, "AMSL"},   {"SAH", 18, "AMSU"},   {"DSB", 19, "DSB"},   {"FMN", 21, "FM6"},
    {"PKTAM", 22, "AM"},   {"P25", 23, "APCO"},   {"AMN", 29, "AMN"},   {"ISBUSB", 38, "ISB"},
    {"ISBLSB", 39, "ISB"},
};

}  // namespace

std::string HamlibModeFor(const std::string& kvtMode) {
  const int32_t index = xrs::ModeIndex(kvtMode);
  return index < 0 ? std::string() : std::string(kHamlibByIndex[index]);
}

std::string KvtModeFor(const std::string& hamlibMode) {
  // Hamlib's names are matched exactly, as its own parser does.
  for (const HamlibMode& mode : kSettable) {
    if (hamlibMode == mode.name) return mode.kvt;
  }
  return std::string();
}

std::string HamlibModeList() {
  std::string list;
  for (const HamlibMode& mode : kSettable) list += std::string(mode.name) + " ";
  return list;
}

uint64_t HamlibModeMask() {
  uint64_t mask = 0;
  for (const HamlibMode& mode : kSettable) mask |= uint64_t{1} << mode.bit;
  return mask;
}

}  // namespace kvtrigctld
