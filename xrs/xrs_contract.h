// The XRS server contract: what a receiver server and its plug-ins agree on. Both plug-ins and the
// simulated server build against this header alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define XRS_STDCALL __stdcall
#elif defined(__i386__)
#define XRS_STDCALL __attribute__((stdcall))
#else
#error "The XRS contract is 32-bit x86 only"
#endif

#if defined(_WIN32)
#define XRS_EXPORT  // exported through the plug-in's .def file, undecorated
#else
#define XRS_EXPORT __attribute__((visibility("default")))
#endif

namespace xrs {

// Every value exchanged with the server is a 32-bit word; pointers are 32-bit as well.
using Word = uint32_t;
static_assert(sizeof(void*) == 4, "the XRS contract needs a 32-bit build");

// ServerCallback(context, message, parameter, size, data): `size` counts the bytes at `data`
// (0 and null without a block).
using ServerCallback = Word(XRS_STDCALL*)(Word context, Word message, Word parameter, Word size,
                                          void* data);

// The four exports, undecorated stdcall.
using PluginInitFn = Word(XRS_STDCALL*)(Word iXRSVer, const char* lpServerId, char* lpName,
                                        Word cbName);
using PluginStartFn = Word(XRS_STDCALL*)(Word hostHandle, const void* receiverInfo,
                                         ServerCallback serverCallback, Word* filterFlags);
using PluginNotifyFn = Word(XRS_STDCALL*)(Word hostHandle, Word message, Word parameter,
                                          Word unused1, Word unused2);
using PluginDoneFn = Word(XRS_STDCALL*)();

constexpr const char* kExportInit = "xrsPluginInit";
constexpr const char* kExportStart = "xrsPluginStart";
constexpr const char* kExportNotify = "xrsPluginNotify";
constexpr const char* kExportDone = "xrsPluginDone";

// Notifications (server to plug-in), named as the server's header names them.
constexpr Word PN_POWER = 0x0100;
constexpr Word PNR_FREQUENCY = 0x0800;
constexpr Word PNR_MODE = 0x0900;
constexpr Word PNR_SLEVELDBM = 0x0B05;
constexpr Word PNR_ATTEN = 0x0C01;
constexpr Word PNR_BANDWIDTH = 0x0D00;
constexpr Word PNR_AGC = 0x0D01;
constexpr Word PNR_IFSHIFT = 0x0D03;
constexpr Word PNR_VOLUME = 0x0E00;
constexpr Word PNR_MUTE = 0x0E01;
constexpr Word PN_CLOSE = 0x4000;

// Codes the header leaves unnamed; their meaning is the server's. 0x0B00 and 0x0E09 arrive over and
// over (0x0B00 is also the signal-level query and a 28-byte request); the others are queried,
// notified or requested by the shared-memory plug-in.
constexpr Word CODE_0B00 = 0x0B00;
constexpr Word CODE_0B01 = 0x0B01;
constexpr Word CODE_0B02 = 0x0B02;
constexpr Word CODE_0C02 = 0x0C02;
constexpr Word CODE_0E06 = 0x0E06;
constexpr Word CODE_0E09 = 0x0E09;
constexpr Word CODE_0F02 = 0x0F02;
constexpr Word CODE_1106 = 0x1106;
constexpr Word CODE_150A = 0x150A;

// Requests (plug-in to server through the ServerCallback).
constexpr Word XRS_QUERY = 0x4002;  // parameter names the value wanted; the result is the value
constexpr Word XRS_SET_FREQUENCY = 0x0800;
constexpr Word XRS_SET_MODE = 0x0900;
constexpr Word XRS_SET_BANDWIDTH = 0x0902;
constexpr Word XRS_SET_IFSHIFT = 0x0F00;
constexpr Word XRS_SET_VOLUME = 0x1100;
constexpr Word XRS_SET_MUTE = 0x1101;

// Sizes of the data blocks that go with some codes.
constexpr Word kRecord0B01Size = 28;  // query 0x0B01, request 0x0B00
constexpr Word kArea0E06Size = 12;    // query 0x0E06, request 0x1106

// The close acknowledgement: message PN_CLOSE, parameter 0, the display name with its zero as data.
constexpr Word kCloseAcknowledge = PN_CLOSE;

// Filter word KVTBridge writes at xrsPluginStart: every bit but 1, 8, 9, 11, 12 and 13.
constexpr Word kRemoteControlFilterFlags = 0xFFFFC4FD;

// ReceiverInfo: read-only block lent by the server, fields at fixed byte offsets, words 32-bit
// unsigned little-endian.
namespace receiver_info {
constexpr size_t kSize = 0;              // bytes in the block
constexpr size_t kProductName = 44;      // text
constexpr size_t kSerialNumber = 76;     // text
constexpr size_t kModelText = 92;        // text
constexpr size_t kWord160 = 160;         // number in the remote-control plug-in's DEBUG log name
constexpr size_t kFrequencyRange = 224;  // pointer to {minimum, maximum} in kHz
constexpr size_t kIfShiftLimits = 236;   // pointer to a record; its word at 20 is the maximum
constexpr size_t kIfShiftMaximumInRecord = 20;
constexpr size_t kMaxVolume = 276;
constexpr size_t kProductNameMaxChars = 32;
constexpr size_t kModelTextMaxChars = 64;
// Pointer fields: null, or into the block itself.
constexpr size_t kPointerFields[] = {172, 184, 188, 196, 224, 236, 264,
                                     308, 316, 324, 336, 360, 384};
// A block must reach past its last pointer field for a copy to be relocated.
constexpr size_t kMinimumRelocatableSize = 384 + 4;
}  // namespace receiver_info

// Unaligned-safe access to a 32-bit word at a byte offset.
inline Word ReadWord(const void* base, size_t offset) {
  Word w;
  std::memcpy(&w, static_cast<const unsigned char*>(base) + offset, sizeof w);
  return w;
}
inline void WriteWord(void* base, size_t offset, Word value) {
  std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof value);
}
inline Word PointerWord(const void* p) { return static_cast<Word>(reinterpret_cast<uintptr_t>(p)); }
template <typename T>
inline T* WordPointer(Word w) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(w));
}

}  // namespace xrs
