#include "platform/platform.h"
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
  SharedBlock& b = *State().blockView;

  const uint32_t mute = ReadField(b.muteRequest);
  if (mute == kMuteOn || mute == kMuteOff) {
    CallServer(xrs::XRS_SET_MUTE, mute == kMuteOn ? 1 : 0);
    WriteField(b.muteRequest, 0u);
  }

  // One of mode, bandwidth, frequency per cycle, in that priority. A bit is cleared only once its
  // request has returned, so notifications cannot overwrite the value while it is in progress.
  const uint32_t flags = ReadField(b.commandFlags);
  if (flags & kCommandMode) {
    CallServer(xrs::XRS_SET_MODE, ReadField(b.mode));
    ToggleCommandBit(b, kCommandMode);
    platform::SleepMs(kPauseAfterModeMs);
  } else if (flags & kCommandBandwidth) {
    CallServer(xrs::XRS_SET_BANDWIDTH, ReadField(b.bandwidth));
    ToggleCommandBit(b, kCommandBandwidth);
  } else {
    const uint32_t frequency = ReadField(b.frequencyRequest);
    if (frequency != 0) {
      WriteField(b.frequency, frequency);
      CallServer(xrs::XRS_SET_FREQUENCY, frequency);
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
