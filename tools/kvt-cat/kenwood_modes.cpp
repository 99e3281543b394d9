#include "tools/kvt-cat/kenwood_modes.h"

#include "xrs/mode_names.h"

namespace kvtcat {
namespace {

// By mode index (xrs::ModeNames).
const char kKenwoodByIndex[xrs::kModeCount] = {
    '3',  // CW
    '5',  // AM
    '4',  // FMN
    '4',  // FMW
    '1',  // LSB
    '2',  // USB
    '4',  // FMM
    '6',  // FSK
    '5',  // AMS: synchronous AM
    '4',  // DAB: digital broadcast, tuned like wide FM
    '4',  // FM3
    '4',  // FM6
    '5',  // AMN
    '5',  // DSB: both sidebands with the carrier gone, nearest AM
    '2',  // ISB: independent sidebands, the upper one heard first
    '4',  // PM: phase modulation, demodulated like FM
    '5',  // AMSU: synchronous AM, one sideband
    '5',  // AMSL
    '2',  // DRM: decoders take the signal as USB audio
    '4',  // APCO: P25 voice rides on FM channels
    '2',  // UDM: a user-defined demodulator, reported as USB like other programs' own modes
};

}  // namespace

char KenwoodModeFor(const std::string& kvtMode) {
  const int32_t index = xrs::ModeIndex(kvtMode);
  return index < 0 ? '2' : kKenwoodByIndex[index];
}

std::string KvtModeFor(char kenwoodMode) {
  switch (kenwoodMode) {
    case '1': return "LSB";
    case '2': return "USB";
    case '3': return "CW";
    case '4': return "FMN";
    case '5': return "AM";
    case '6': return "FSK";
    case '7': return "CW";
    case '9': return "FSK";
    default: return std::string();
  }
}

}  // namespace kvtcat
