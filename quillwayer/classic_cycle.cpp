#include "platform/threads.h"
#include "quillwayer/cycles.h"
#include "quillwayer/plugin_state.h"

namespace quillwayer {
namespace {
constexpr uint32_t kPauseAfterModeMs = 50;
constexpr uint32_t kPauseAfterRefreshMs = 25;

// Clears one bit that was found set, re-reading the word that an outside program may have changed
// while the request was out.
void ToggleCommandBit(SharedBlock& b, uint32_t bit) {
  WriteField(b.commandFlags, ReadField(b.commandFlags) ^ bit);
}
}  // namespace

void RunClassicCycle() {
  PluginState& s = State();
  SharedBlock& b = *s.blockView;

  const uint32_t mute = ReadField(b.muteRequest);
  if (mute == kMuteOn || mute == kMuteOff) {
    if (ReceiverOn()) CallServer(xrs::XRS_SET_MUTE, mute == kMuteOn ? 1 : 0);
    WriteField(b.muteRequest, 0u);
  }

  // One of mode, bandwidth, frequency per cycle, in that priority. A bit is cleared only once its
  // request has returned, so notifications cannot overwrite the value while it is in progress. A
  // refused request is cleared at once, its field read back from the receiver.
  const uint32_t flags = ReadField(b.commandFlags);
  if (flags & kCommandMode) {
    const uint32_t mode = ReadField(b.mode);
    if (ReceiverOn() && ModeAcceptable(mode)) {
      CallServer(xrs::XRS_SET_MODE, mode);
      ToggleCommandBit(b, kCommandMode);
      platform::SleepMs(kPauseAfterModeMs);
    } else {
      WriteField(b.mode, Query(xrs::PNR_MODE));
      ToggleCommandBit(b, kCommandMode);
    }
  } else if (flags & kCommandBandwidth) {
    const uint32_t bandwidth = ReadField(b.bandwidth);
    if (ReceiverOn() && BandwidthAcceptable(bandwidth)) {
      CallServer(xrs::XRS_SET_BANDWIDTH, bandwidth);
    } else {
      WriteField(b.bandwidth, Query(xrs::PNR_BANDWIDTH));
    }
    ToggleCommandBit(b, kCommandBandwidth);
  } else {
    const uint32_t frequency = ReadField(b.frequencyRequest);
    if (frequency != 0) {
      if (ReceiverOn() && FrequencyAcceptable(frequency, s.limits)) {
        WriteField(b.frequency, frequency);
        CallServer(xrs::XRS_SET_FREQUENCY, frequency);
      } else {
        WriteField(b.frequency, Query(xrs::PNR_FREQUENCY));
      }
      WriteField(b.frequencyRequest, 0u);
    }
  }

  if (ReadField(b.commandFlags) == kCommandRefresh) {
    WriteField(b.mode, Query(xrs::PNR_MODE));
    WriteField(b.bandwidth, Query(xrs::PNR_BANDWIDTH));
    WriteField(b.attenuator, Query(xrs::PNR_ATTEN));
    WriteField(b.value0C02, Query(xrs::CODE_0C02));
    WriteField(b.commandFlags, 0u);
    platform::SleepMs(kPauseAfterRefreshMs);
  }

  WriteField(b.level0B02, Query(xrs::CODE_0B02));
}

}  // namespace quillwayer
