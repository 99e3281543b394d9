// The shared block of the MERVO-XRS-quillwayer plug-in, for programs that read and steer the
// receiver through it. Self-contained: include it alone.
//
// The plug-in publishes the block as a named shared-memory mapping of exactly 88 bytes (Windows: a
// file mapping with that plain name; POSIX: the shared-memory object "/" + name). Names:
//   model text contains "G305"                      -> "G305.exe"
//   model text contains "G313", or product name is
//   exactly "G3130.exe"                             -> the product name as it is
//   model text contains "G315"                      -> "G315.exe"
//   any other receiver (DDC family)                 -> product name + ".exe", e.g. "G33DDC.exe"
//
// Protocol: there is no lock. Every field is one aligned 32-bit little-endian word; read and write
// it whole (ReadField/WriteField below). To request a change, write the value first, then set its
// command bit in `commandFlags`, keeping the bits already set; the request is done when the bit
// returns to 0. A frequency request is a non-zero `frequencyRequest`, a mute request 2 (mute) or 3
// (unmute) in `muteRequest`; both are done when the field returns to 0. Writing exactly
// kCommandRefresh (and no other bit) asks for all settings to be re-read from the receiver. The
// plug-in carries requests out only when the server sends it its periodic notifications, and writes
// no result code. It sends only what the receiver can take (request_checks.h): a request it
// refuses ends the same way, with the receiver's own value read back into its field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quillwayer {

struct SharedBlock {
  uint32_t mode;              // demodulation mode index; request with kCommandMode
  uint32_t selector0E06;      // DDC: selector of the 12-byte area; request with kCommandArea0E06
  uint8_t data0E06[12];       // DDC: 12-byte area, laid out by the server
  int32_t volume;             // DDC: volume; request with kCommandVolume
  uint32_t bandwidth;         // hertz; request with kCommandBandwidth
  uint32_t value0B01;         // DDC: value of the 28-byte record; request with kCommandRecord0B01
  uint32_t record0B01Word0;   // DDC: bytes 0 to 3 of the 28-byte record
  uint32_t record0B01Word1;   // DDC: bytes 4 to 7 of the record
  uint32_t record0B01Word5;   // DDC: bytes 20 to 23 of the record
  uint32_t value0F02;         // read only
  uint32_t frequency;         // hertz, read only (write frequencyRequest instead)
  int32_t signalLevelDbm;     // read only
  uint32_t level0B02;         // read only
  uint32_t attenuator;        // read only
  uint32_t value0C02;         // read only
  int32_t request150A;        // G33DDC and G35DDC: 0 to 2; request with kCommand150A
  uint32_t frequencyRequest;  // hertz; non-zero is a request, 0 none
  uint32_t muteRequest;       // kMuteOn or kMuteOff; other values are no request
  uint32_t commandFlags;      // command bits below
  uint32_t power;             // read only
};

constexpr size_t kSharedBlockSize = 88;

// Bits of `commandFlags`.
constexpr uint32_t kCommandMode = 1;
constexpr uint32_t kCommandBandwidth = 2;
constexpr uint32_t kCommandArea0E06 = 4;     // DDC only
constexpr uint32_t kCommandVolume = 8;       // DDC only
constexpr uint32_t kCommandRecord0B01 = 16;  // DDC only
constexpr uint32_t kCommand150A = 32;        // G33DDC and G35DDC only; cleared on every DDC
constexpr uint32_t kCommandRefresh = 128;    // acted on only when the whole word equals it

// Values of `muteRequest`.
constexpr uint32_t kMuteOn = 2;
constexpr uint32_t kMuteOff = 3;

// One aligned 32-bit access to a field that another process changes at any time.
template <typename T>
inline T ReadField(const T& field) {
  return *static_cast<const volatile T*>(&field);
}
template <typename T>
inline void WriteField(T& field, typename std::common_type<T>::type value) {
  *static_cast<volatile T*>(&field) = value;
}

static_assert(std::is_standard_layout<SharedBlock>::value, "the block is a plain record");
static_assert(sizeof(SharedBlock) == kSharedBlockSize, "the block is 88 bytes");
static_assert(offsetof(SharedBlock, mode) == 0, "mode");
static_assert(offsetof(SharedBlock, selector0E06) == 4, "selector0E06");
static_assert(offsetof(SharedBlock, data0E06) == 8, "data0E06");
static_assert(offsetof(SharedBlock, volume) == 20, "volume");
static_assert(offsetof(SharedBlock, bandwidth) == 24, "bandwidth");
static_assert(offsetof(SharedBlock, value0B01) == 28, "value0B01");
static_assert(offsetof(SharedBlock, record0B01Word0) == 32, "record0B01Word0");
static_assert(offsetof(SharedBlock, record0B01Word1) == 36, "record0B01Word1");
static_assert(offsetof(SharedBlock, record0B01Word5) == 40, "record0B01Word5");
static_assert(offsetof(SharedBlock, value0F02) == 44, "value0F02");
static_assert(offsetof(SharedBlock, frequency) == 48, "frequency");
static_assert(offsetof(SharedBlock, signalLevelDbm) == 52, "signalLevelDbm");
static_assert(offsetof(SharedBlock, level0B02) == 56, "level0B02");
static_assert(offsetof(SharedBlock, attenuator) == 60, "attenuator");
static_assert(offsetof(SharedBlock, value0C02) == 64, "value0C02");
static_assert(offsetof(SharedBlock, request150A) == 68, "request150A");
static_assert(offsetof(SharedBlock, frequencyRequest) == 72, "frequencyRequest");
static_assert(offsetof(SharedBlock, muteRequest) == 76, "muteRequest");
static_assert(offsetof(SharedBlock, commandFlags) == 80, "commandFlags");
static_assert(offsetof(SharedBlock, power) == 84, "power");

}  // namespace quillwayer
