// The four exports the server calls, on its own thread, one call at a time, and the notification
// table that keeps the block current and drives the request cycles.
#include <cstring>

#include "quillwayer/block_mapping.h"
#include "quillwayer/cycles.h"
#include "quillwayer/plugin_state.h"
#include "xrs/plugin_exports.h"

using xrs::Word;

namespace quillwayer {
namespace {

// ReceiverInfo text of at most `maxChars` characters, cut at the first zero byte.
std::string ReceiverText(const void* receiverInfo, size_t offset, size_t maxChars) {
  if (receiverInfo == nullptr) return {};
  const char* text = static_cast<const char*>(receiverInfo) + offset;
  size_t length = 0;
  while (length < maxChars && text[length] != '\0') ++length;
  return std::string(text, length);
}

// What the receiver can take, read while the server's ReceiverInfo is lent to us. A pointer field
// must lead to a record inside the block; a limit the block does not give stays unbounded.
ReceiverLimits ReadReceiverLimits(const void* receiverInfo) {
  namespace ri = xrs::receiver_info;
  ReceiverLimits limits;
  if (receiverInfo == nullptr) return limits;
  const xrs::Word size = xrs::ReadWord(receiverInfo, ri::kSize);
  if (size >= ri::kFrequencyRange + 4) {
    const xrs::Word start = xrs::PointerWord(receiverInfo);
    const xrs::Word field = xrs::ReadWord(receiverInfo, ri::kFrequencyRange);
    if (field >= start && field - start <= size && size - (field - start) >= 8) {
      const void* range = xrs::WordPointer<const void>(field);
      const xrs::Word minimum = xrs::ReadWord(range, 0);
      const xrs::Word maximum = xrs::ReadWord(range, 4);
      if (minimum <= maximum && maximum != 0) {
        limits.minimumKHz = minimum;
        limits.maximumKHz = maximum;
      }
    }
  }
  if (size >= ri::kMaxVolume + 4) {
    const xrs::Word maximum = xrs::ReadWord(receiverInfo, ri::kMaxVolume);
    if (maximum != 0 && maximum <= 0x7FFFFFFFu)
      limits.maximumVolume = static_cast<int32_t>(maximum);
  }
  return limits;
}

void Close() {
  PluginState& s = State();
  CloseSharedBlock();
  if (s.storedCallback != nullptr) {
    CallServer(xrs::kCloseAcknowledge, 0, kDisplayNameBytes, s.displayName);
    s.storedCallback = nullptr;
  }
}

void HandleNotification(Word message, Word parameter) {
  PluginState& s = State();
  SharedBlock& b = *s.blockView;
  // While an outside program's request is pending, the value it wrote must stay until it is sent.
  switch (message) {
    case xrs::CODE_0B00:
    case xrs::CODE_0E09:
      if (s.ddcFamily) {
        RunDdcCycle();
      } else {
        RunClassicCycle();
      }
      break;
    case xrs::PN_POWER:
      WriteField(b.power, parameter);
      s.powerState = parameter;
      break;
    case xrs::CODE_0B01:
      if (parameter == 0) WriteField(b.level0B02, 0u);
      break;
    case xrs::CODE_0B02: WriteField(b.level0B02, parameter); break;
    case xrs::PNR_FREQUENCY:
      if (ReadField(b.frequencyRequest) == 0) WriteField(b.frequency, parameter);
      break;
    case xrs::CODE_0F02: WriteField(b.value0F02, parameter); break;
    case xrs::PNR_SLEVELDBM:
      WriteField(b.signalLevelDbm, static_cast<int32_t>(parameter));
      if (s.powerState == 1) WriteField(b.power, 1u);
      break;
    case xrs::PNR_MODE:
      if (ReadField(b.commandFlags) == 0) WriteField(b.mode, parameter);
      break;
    case xrs::PNR_BANDWIDTH:
      if (ReadField(b.commandFlags) == 0) WriteField(b.bandwidth, parameter);
      break;
    default: break;
  }
}

}  // namespace
}  // namespace quillwayer

using namespace quillwayer;

extern "C" XRS_EXPORT Word XRS_STDCALL xrsPluginInit(Word, const char*, char* lpName, Word cbName) {
  // The name lives in static storage, so an init after xrsPluginDone finds it still there.
  PluginState& s = State();
  std::memcpy(s.displayName, kDisplayName, kDisplayNameBytes);
  // Never more than the server's buffer holds, and always a terminated text.
  if (lpName != nullptr && cbName != 0) {
    const Word count = cbName < kDisplayNameBytes ? cbName : kDisplayNameBytes;
    std::memcpy(lpName, s.displayName, count);
    lpName[count - 1] = '\0';
  }
  return kInitResult;
}

extern "C" XRS_EXPORT Word XRS_STDCALL xrsPluginStart(Word hostHandle, const void* receiverInfo,
                                                      xrs::ServerCallback serverCallback,
                                                      Word* filterFlags) {
  PluginState& s = State();
  // One receiver per process: the first keeps the block.
  if (s.storedCallback != nullptr) return 0;
  s.storedCallback = serverCallback;
  // The low half of the filter word is ours to clear; the server's high half stays.
  if (filterFlags != nullptr) *filterFlags &= 0xFFFF0000u;
  s.mappingName = ReceiverText(receiverInfo, xrs::receiver_info::kProductName,
                               xrs::receiver_info::kProductNameMaxChars);
  const std::string modelText = ReceiverText(receiverInfo, xrs::receiver_info::kModelText,
                                             xrs::receiver_info::kModelTextMaxChars);
  s.limits = ReadReceiverLimits(receiverInfo);
  s.hostHandle = hostHandle;
  s.started = true;
  if (s.blockView == nullptr) {
    s.blockView = CreateSharedBlock(modelText, kSharedBlockSize);
    if (s.blockView != nullptr) std::memset(s.blockView, 0, kSharedBlockSize);
  }
  return s.hostHandle;
}

extern "C" XRS_EXPORT Word XRS_STDCALL xrsPluginNotify(Word, Word message, Word parameter, Word,
                                                       Word) {
  PluginState& s = State();
  if (!s.started) return 0;
  if (message == xrs::PN_CLOSE) {
    Close();
    return 0;
  }
  if (s.blockView == nullptr || !KeepSharedBlockWhole()) return 0;
  HandleNotification(message, parameter);
  return 0;
}

// The server unloads the library after this call. The plug-in starts no thread, so nothing of its
// code can run then; a block the server did not close is released here, so that its mapping does
// not outlive the library in the server's process.
extern "C" XRS_EXPORT Word XRS_STDCALL xrsPluginDone() {
  CloseSharedBlock();
  State().storedCallback = nullptr;
  return 0;
}
