#include <cstring>

#include "quillwayer/cycles.h"
#include "quillwayer/plugin_state.h"

namespace quillwayer {
namespace {
// The top of the DDC receivers' volume scale: a first answer beyond it is one the server had not
// yet settled, and is asked for again.
constexpr int32_t kVolumeMax = 30;
constexpr int16_t kModeRereadAt = 50;
constexpr int16_t kFrequencyRereadAfter = 100;
// A G39 frequency the read-back never confirms is given up after this many sends, with the
// receiver's own frequency back in the block, so that no request can retune and switch to CW for
// ever.
constexpr uint32_t kG39FrequencyAttempts = 20;

// Bytes of the 28-byte record mirrored in the block as words 0, 1 and 5.
constexpr size_t kWord0 = 0;
constexpr size_t kWord1 = 4;
constexpr size_t kWord5 = 20;

bool IsG33OrG35() {
  const std::string& name = State().mappingName;
  return name == "G33DDC.exe" || name == "G35DDC.exe";
}
bool IsG39() { return State().mappingName == "G39DDC.exe"; }
bool BitSet(const SharedBlock& b, uint32_t bit) { return (ReadField(b.commandFlags) & bit) != 0; }

void Send150A(SharedBlock& b) {
  const int32_t request = ReadField(b.request150A);
  if (IsG33OrG35() && ReceiverOn() && Request150AAcceptable(request)) {
    WriteField(b.value0F02, static_cast<uint32_t>(request));
    CallServer(xrs::CODE_150A, static_cast<xrs::Word>(request));
  }
  WriteField(b.commandFlags, ReadField(b.commandFlags) ^ kCommand150A);
}

// The volume is sent later in the cycle, and only the value checked here.
void TakeVolumeRequest(SharedBlock& b, PluginState& s) {
  const int32_t volume = ReadField(b.volume);
  if (ReceiverOn() && VolumeAcceptable(volume, s.limits)) {
    s.volumeToSend = volume;
    s.volumePending = true;
  } else {
    WriteField(b.volume, static_cast<int32_t>(Query(xrs::PNR_VOLUME)));
  }
}

void SendMode(SharedBlock& b) {
  const uint32_t mode = ReadField(b.mode);
  if (ReceiverOn() && ModeAcceptable(mode)) {
    CallServer(xrs::XRS_SET_MODE, mode);
  } else {
    WriteField(b.mode, Query(xrs::PNR_MODE));
  }
}

void SendBandwidth(SharedBlock& b) {
  const uint32_t bandwidth = ReadField(b.bandwidth);
  if (ReceiverOn() && BandwidthAcceptable(bandwidth)) {
    CallServer(xrs::XRS_SET_BANDWIDTH, bandwidth);
  } else {
    WriteField(b.bandwidth, Query(xrs::PNR_BANDWIDTH));
  }
}

void SendArea0E06(SharedBlock& b) {
  const uint32_t selector = ReadField(b.selector0E06);
  if (ReceiverOn() && Selector0E06Acceptable(selector)) {
    CallServer(xrs::CODE_1106, selector, xrs::kArea0E06Size, b.data0E06);
  } else {
    WriteField(b.selector0E06, Query(xrs::CODE_0E06));
  }
}

void CarryOutMuteRequest(SharedBlock& b, PluginState& s) {
  const uint32_t mute = ReadField(b.muteRequest);
  if ((mute == kMuteOn || mute == kMuteOff) && !ReceiverOn()) {
    WriteField(b.muteRequest, 0u);
  } else if (mute == kMuteOn) {
    // Muting is followed by the volume later in this cycle: the receiver's own, unless the outside
    // program asked for one. The server may answer the first query with a value not yet settled.
    if (!s.volumePending) {
      int32_t volume = static_cast<int32_t>(Query(xrs::PNR_VOLUME));
      WriteField(b.volume, volume);
      if (volume < 0 || volume > kVolumeMax) {
        volume = static_cast<int32_t>(Query(xrs::PNR_VOLUME));
        WriteField(b.volume, volume);
      }
      s.volumeToSend = volume;
      s.volumePending = true;
    }
    CallServer(xrs::XRS_SET_MUTE, 1);
    WriteField(b.muteRequest, 0u);
  } else if (mute == kMuteOff) {
    CallServer(xrs::XRS_SET_MUTE, 0);
    // Only the volume request survives an unmute in this cycle.
    if (s.volumePending) WriteField(b.commandFlags, kCommandVolume);
    WriteField(b.muteRequest, 0u);
  }
}

void SendRecord0B01(SharedBlock& b, PluginState& s) {
  const uint32_t value = ReadField(b.value0B01);
  if (!ReceiverOn() || !Value0B01Acceptable(value)) return;
  uint32_t word;
  word = ReadField(b.record0B01Word0);
  std::memcpy(s.privateRecord0B01 + kWord0, &word, sizeof word);
  word = ReadField(b.record0B01Word1);
  std::memcpy(s.privateRecord0B01 + kWord1, &word, sizeof word);
  word = ReadField(b.record0B01Word5);
  std::memcpy(s.privateRecord0B01 + kWord5, &word, sizeof word);
  CallServer(xrs::CODE_0B00, value, xrs::kRecord0B01Size, s.privateRecord0B01);
}

void CarryOutFrequencyRequest(SharedBlock& b, PluginState& s) {
  const uint32_t frequency = ReadField(b.frequencyRequest);
  if (frequency == 0) return;
  if (!ReceiverOn() || !FrequencyAcceptable(frequency, s.limits)) {
    WriteField(b.frequency, Query(xrs::PNR_FREQUENCY));
    WriteField(b.frequencyRequest, 0u);
    return;
  }
  CallServer(xrs::XRS_SET_FREQUENCY, frequency);
  WriteField(b.frequency, frequency);
  if (!IsG39()) {
    WriteField(b.frequencyRequest, 0u);
    return;
  }
  // This receiver may not take the frequency at once: send it again at the next cycle until the
  // read-back agrees, for a bounded number of cycles.
  if (frequency != s.retriedFrequency) {
    s.retriedFrequency = frequency;
    s.frequencyAttempts = 0;
  }
  ++s.frequencyAttempts;
  const uint32_t readBack = Query(xrs::PNR_FREQUENCY);
  if (readBack == ReadField(b.frequencyRequest)) {
    WriteField(b.frequencyRequest, 0u);
    s.frequencyAttempts = 0;
  } else if (s.frequencyAttempts >= kG39FrequencyAttempts) {
    WriteField(b.frequency, readBack);
    WriteField(b.frequencyRequest, 0u);
    s.frequencyAttempts = 0;
  } else {
    CallServer(xrs::XRS_SET_MODE, 0);
  }
}

void Refresh(SharedBlock& b, PluginState& s) {
  const uint32_t selector = Query(xrs::CODE_0E06);
  WriteField(b.selector0E06, selector);
  if (selector == 2) CallServer(xrs::XRS_QUERY, xrs::CODE_0E06, xrs::kArea0E06Size, b.data0E06);
  WriteField(b.mode, Query(xrs::PNR_MODE));
  WriteField(b.volume, static_cast<int32_t>(Query(xrs::PNR_VOLUME)));
  WriteField(b.bandwidth, Query(xrs::PNR_BANDWIDTH));
  WriteField(b.value0B01,
             CallServer(xrs::XRS_QUERY, xrs::CODE_0B01, xrs::kRecord0B01Size, s.privateRecord0B01));
  uint32_t word;
  std::memcpy(&word, s.privateRecord0B01 + kWord0, sizeof word);
  WriteField(b.record0B01Word0, word);
  std::memcpy(&word, s.privateRecord0B01 + kWord1, sizeof word);
  WriteField(b.record0B01Word1, word);
  std::memcpy(&word, s.privateRecord0B01 + kWord5, sizeof word);
  WriteField(b.record0B01Word5, word);
  WriteField(b.attenuator, Query(xrs::PNR_ATTEN));
  WriteField(b.value0C02, Query(xrs::CODE_0C02));
}

void PeriodicReread(SharedBlock& b, PluginState& s) {
  ++s.cycleCounter;
  if (s.cycleCounter == kModeRereadAt) {
    WriteField(b.mode, Query(xrs::PNR_MODE));
    WriteField(b.bandwidth, Query(xrs::PNR_BANDWIDTH));
  }
  if (s.cycleCounter > kFrequencyRereadAfter) {
    if (IsG33OrG35()) WriteField(b.value0F02, Query(xrs::CODE_0F02));
    WriteField(b.frequency, Query(xrs::PNR_FREQUENCY));
    s.cycleCounter = 0;
  }
}
}  // namespace

void RunDdcCycle() {
  PluginState& s = State();
  SharedBlock& b = *s.blockView;

  if (BitSet(b, kCommand150A)) Send150A(b);
  if (BitSet(b, kCommandVolume)) TakeVolumeRequest(b, s);
  if (BitSet(b, kCommandMode)) SendMode(b);
  CarryOutMuteRequest(b, s);
  if (BitSet(b, kCommandBandwidth)) SendBandwidth(b);
  if (BitSet(b, kCommandArea0E06)) SendArea0E06(b);
  if (BitSet(b, kCommandRecord0B01)) SendRecord0B01(b, s);
  if (s.volumePending) {
    CallServer(xrs::XRS_SET_VOLUME, static_cast<xrs::Word>(s.volumeToSend));
    s.volumePending = false;
  }
  CarryOutFrequencyRequest(b, s);
  if (ReadField(b.commandFlags) == kCommandRefresh) Refresh(b, s);
  // Requests live for one cycle: whatever is left, carried out or not, ends here.
  WriteField(b.commandFlags, 0u);
  PeriodicReread(b, s);
}

}  // namespace quillwayer
