// What MERVO-XRS-quillwayer sends on to the receiver, and what it refuses: the checks every
// request in the shared block passes before the plug-in calls the server. quillctl makes the same
// checks before it writes a request, so that it refuses what the plug-in would refuse.
//
// A refused request is not sent. It ends in the block as a carried-out one does (its bit or
// request field back to 0), and the field it came with (mode, bandwidth, volume, selector0E06; for
// a frequency, `frequency`) is read back from the receiver, so the block shows what the receiver
// has. Every
// set request is refused while the server has reported the receiver off, as the receiver itself
// takes none then. Self-contained: include it alone.
#pragma once

#include <cstdint>

namespace quillwayer {

// What the receiver can take, as its server describes it. The defaults are a receiver the server
// describes not at all: any frequency but 0, any volume from 0.
struct ReceiverLimits {
  uint32_t minimumKHz = 0;
  uint32_t maximumKHz = 0xFFFFFFFFu;
  int32_t maximumVolume = 0x7FFFFFFF;
};

// The receiver's modes are numbered 0 to kModeCount - 1.
constexpr uint32_t kModeCount = 21;
// Far wider than any demodulator filter of these receivers, and far below values that turn
// negative in a signed word.
constexpr uint32_t kBandwidthMinimum = 1;
constexpr uint32_t kBandwidthMaximum = 4000000;
// The selector of request 0x1106 and the value of request 0x0B00 number small server tables.
constexpr uint32_t kSelector0E06Maximum = 255;
constexpr uint32_t kValue0B01Maximum = 255;
// G33DDC and G35DDC: request 0x150A takes 0 to 2.
constexpr int32_t kRequest150AMaximum = 2;

// The frequency lies inside the receiver's range, compared in whole kilohertz with both bounds
// included (as the receiver's own range is given); 0 is never a frequency.
bool FrequencyAcceptable(uint32_t hertz, const ReceiverLimits& limits);
bool ModeAcceptable(uint32_t mode);
bool BandwidthAcceptable(uint32_t hertz);
bool VolumeAcceptable(int32_t volume, const ReceiverLimits& limits);
bool Selector0E06Acceptable(uint32_t selector);
bool Value0B01Acceptable(uint32_t value);
bool Request150AAcceptable(int32_t value);

}  // namespace quillwayer
