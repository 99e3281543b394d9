/*
 * Carries out requests to the plug-in through a block of shared memory and turns the block into
 * readable text. A request is a nonzero field or a set bit, and the other side answers by
 * returning it to 0, which WaitFor polls for. If that does not happen in time, the request is
 * taken back. For display, Snapshot first copies the live block, and DescribeBlock then formats
 * the copy.
 */
#include "tools/quillctl/block_client.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/threads.h"
#include "xrs/mode_names.h"

using quillwayer::ReadField;
using quillwayer::SharedBlock;
using quillwayer::WriteField;

namespace quillctl {
namespace {
constexpr uint32_t kPollMs = 5;

// Tests before it sleeps, so a timeout of 0 still gets a look, and tests once more at the
// deadline, so an answer that came during the last sleep counts. The steady clock keeps a change
// of the system time from stretching or cutting the wait.
template <typename Done>
bool WaitFor(Done done, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    platform::SleepMs(kPollMs);
  }
  return true;
}

void SetBits(SharedBlock& block, uint32_t bits) {
  WriteField(block.commandFlags, ReadField(block.commandFlags) | bits);
}
void ClearBits(SharedBlock& block, uint32_t bits) {
  WriteField(block.commandFlags, ReadField(block.commandFlags) & ~bits);
}

std::string Line(const char* name, const std::string& value) {
  char text[160];
  // Pads the name to 17 columns so that the values line up. Text beyond 159 characters is cut, its
  // newline included.
  std::snprintf(text, sizeof text, "  %-17s %s\n", name, value.c_str());
  return text;
}
std::string Number(uint32_t value) { return std::to_string(value); }
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}
std::string Hertz(uint32_t hertz) {
  char text[64];
  // For example, 7100000 gives "7100000 Hz (7.100000 MHz)".
  std::snprintf(text, sizeof text, "%u Hz (%.6f MHz)", hertz, hertz / 1e6);
  return text;
}
}  // namespace

// For a setting with a value field, the caller must write that field first, since the plug-in may
// act as soon as it sees the bit.
Outcome RequestWithBit(SharedBlock& block, uint32_t bit, uint32_t timeoutMs) {
  SetBits(block, bit);
  if (WaitFor([&] { return (ReadField(block.commandFlags) & bit) == 0; }, timeoutMs)) {
    return Outcome::Done;
  }
  // Clears this bit only, so other requests in the word stay pending.
  ClearBits(block, bit);
  return Outcome::NotCarriedOut;
}

// hertz must not be 0: that is the idle value, and the wait would take it for an answer at once.
Outcome RequestFrequency(SharedBlock& block, uint32_t hertz, uint32_t timeoutMs) {
  WriteField(block.frequencyRequest, hertz);
  if (WaitFor([&] { return ReadField(block.frequencyRequest) == 0; }, timeoutMs)) {
    return Outcome::Done;
  }
  // A different value means that the request was taken meanwhile or replaced by another program's,
  // so it is left alone.
  if (ReadField(block.frequencyRequest) == hertz) WriteField(block.frequencyRequest, 0u);
  return Outcome::NotCarriedOut;
}

Outcome RequestMute(SharedBlock& block, bool mute, uint32_t timeoutMs) {
  // Since 0 means no request, unmuting needs a code of its own.
  const uint32_t request = mute ? quillwayer::kMuteOn : quillwayer::kMuteOff;
  WriteField(block.muteRequest, request);
  if (WaitFor([&] { return ReadField(block.muteRequest) == 0; }, timeoutMs)) return Outcome::Done;
  if (ReadField(block.muteRequest) == request) WriteField(block.muteRequest, 0u);
  return Outcome::NotCarriedOut;
}

Outcome RequestRefresh(SharedBlock& block, uint32_t timeoutMs) {
  // Gives up at once, without waiting, when any bit is pending.
  if (ReadField(block.commandFlags) != 0) return Outcome::NotCarriedOut;
  return RequestWithBit(block, quillwayer::kCommandRefresh, timeoutMs);
}

SharedBlock Snapshot(const SharedBlock& block) {
  SharedBlock copy;
  // Volatile makes the compiler load each word exactly once. The words are still read one after
  // another, so two fields may come from different moments.
  const volatile uint32_t* from = reinterpret_cast<const volatile uint32_t*>(&block);
  uint32_t words[quillwayer::kSharedBlockSize / 4];
  for (size_t i = 0; i < quillwayer::kSharedBlockSize / 4; ++i) words[i] = from[i];
  std::memcpy(&copy, words, sizeof copy);
  return copy;
}

std::string DescribeCommandFlags(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kBits[] = {{quillwayer::kCommandMode, "mode"},
               {quillwayer::kCommandBandwidth, "bandwidth"},
               {quillwayer::kCommandArea0E06, "area0E06"},
               {quillwayer::kCommandVolume, "volume"},
               {quillwayer::kCommandRecord0B01, "record0B01"},
               {quillwayer::kCommand150A, "request150A"},
               {quillwayer::kCommandRefresh, "refresh"}};
  std::string names;
  // Collects the bits that no table entry names; they are appended in hex, so an unexpected flag
  // is still seen. A word of 0 gives "0x00000000 (none)".
  uint32_t rest = flags;
  for (const auto& b : kBits) {
    if ((flags & b.bit) == 0) continue;
    names += names.empty() ? "" : ", ";
    names += b.name;
    rest &= ~b.bit;
  }
  if (rest != 0) names += (names.empty() ? "unknown " : ", unknown ") + Hex(rest);
  return Hex(flags) + " (" + (names.empty() ? "none" : names) + ")";
}

// Fields the plug-in reads from the receiver only at a refresh: between refreshes they may be old.
std::string AtRefresh(const std::string& value) { return value + "  [refresh]"; }

// Reads the fields without volatile access, so it should be given a Snapshot and not the live
// block.
std::string DescribeBlock(const SharedBlock& b) {
  const char* modeName = xrs::ModeName(static_cast<int32_t>(b.mode));
  std::string area;
  for (uint8_t byte : b.data0E06) {
    // Room for a space, two digits and the terminator; bytes 0 and 255 come out as "00 FF".
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02X", area.empty() ? "" : " ", byte);
    area += hex;
  }
  std::string mute = Number(b.muteRequest);
  mute += b.muteRequest == 0                      ? " (none)"
          : b.muteRequest == quillwayer::kMuteOn  ? " (mute pending)"
          : b.muteRequest == quillwayer::kMuteOff ? " (unmute pending)"
                                                  : " (no request)";
  std::string text;
  text += Line("mode", Number(b.mode) + " (" + (modeName != nullptr ? modeName : "unknown") + ")");
  text += Line("selector0E06", AtRefresh(Number(b.selector0E06)));
  text += Line("data0E06", AtRefresh(area));
  text += Line("volume", AtRefresh(std::to_string(b.volume)));
  text += Line("bandwidth", Number(b.bandwidth) + " Hz");
  text += Line("value0B01", AtRefresh(Number(b.value0B01)));
  text += Line("record0B01Word0", AtRefresh(Hex(b.record0B01Word0)));
  text += Line("record0B01Word1", AtRefresh(Hex(b.record0B01Word1)));
  text += Line("record0B01Word5", AtRefresh(Hex(b.record0B01Word5)));
  text += Line("value0F02", Number(b.value0F02));
  text += Line("frequency", Hertz(b.frequency));
  text += Line("signalLevelDbm", std::to_string(b.signalLevelDbm) + " dBm");
  text += Line("level0B02", Number(b.level0B02));
  text += Line("attenuator", AtRefresh(Number(b.attenuator)));
  text += Line("value0C02", AtRefresh(Number(b.value0C02)));
  text += Line("request150A", std::to_string(b.request150A));
  text += Line("frequencyRequest",
               b.frequencyRequest == 0 ? "0 (none)" : Hertz(b.frequencyRequest) + " pending");
  text += Line("muteRequest", mute);
  text += Line("commandFlags", DescribeCommandFlags(b.commandFlags));
  // Any power value other than 0 or 1 is shown as a bare number.
  text += Line("power", Number(b.power) + (b.power == 1 ? " (on)" : b.power == 0 ? " (off)" : ""));
  text += "  [refresh]: read from the receiver only at a refresh (quillctl refresh)\n";
  return text;
}

}  // namespace quillctl
