/*
 * Stateless range tests on the values passed in, with the receiver's own limits supplied by the
 * caller.
 */
#include "quillwayer/request_checks.h"

#include "xrs/mode_names.h"

namespace quillwayer {

static_assert(kModeCount == static_cast<uint32_t>(xrs::kModeCount), "one mode table");

bool FrequencyAcceptable(uint32_t hertz, const ReceiverLimits& limits) {
  // Division drops the part below 1 kHz: with maximumKHz 30000, 30000999 Hz still passes and
  // 30001000 Hz does not.
  const uint32_t kilohertz = hertz / 1000;
  return hertz != 0 && kilohertz >= limits.minimumKHz && kilohertz <= limits.maximumKHz;
}

bool ModeAcceptable(uint32_t mode) { return mode < kModeCount; }

bool BandwidthAcceptable(uint32_t hertz) {
  return hertz >= kBandwidthMinimum && hertz <= kBandwidthMaximum;
}

bool VolumeAcceptable(int32_t volume, const ReceiverLimits& limits) {
  // The value is signed, so -1 would pass the upper bound alone.
  return volume >= 0 && volume <= limits.maximumVolume;
}

bool Selector0E06Acceptable(uint32_t selector) { return selector <= kSelector0E06Maximum; }

bool Value0B01Acceptable(uint32_t value) { return value <= kValue0B01Maximum; }

bool Request150AAcceptable(int32_t value) { return value >= 0 && value <= kRequest150AMaximum; }

}  // namespace quillwayer
