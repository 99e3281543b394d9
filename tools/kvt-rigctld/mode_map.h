// KVTBridge's mode names against Hamlib's. The receiver has modes Hamlib has no name for, and
// Hamlib has modes the receiver lacks, so the table is read differently each way.
#pragma once

#include <cstdint>
#include <string>

namespace kvtrigctld {

// Hamlib's name for the receiver's mode (a KVTBridge mode name, as GET MODE answers it). Empty
// for DAB, PM, DRM, UDM and an unknown mode: Hamlib's "no mode", which is what its own back ends
// report for a radio mode they cannot name.
std::string HamlibModeFor(const std::string& kvtMode);
// The KVTBridge mode that "SET MODE" is to select for a Hamlib mode name, or empty when the
// receiver has none.
std::string KvtModeFor(const std::string& hamlibMode);
// Every Hamlib mode name that KvtModeFor takes, separated by spaces, and the same set as Hamlib's
// mode bit mask.
std::string HamlibModeList();
uint64_t HamlibModeMask();

}  // namespace kvtrigctld
