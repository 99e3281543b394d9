#include "kvtbridge/set_commands.h"

#include <cstdint>
#include <cstdlib>

#include "kvtbridge/receiver_info_copy.h"
#include "kvtbridge/receiver_state.h"
#include "kvtbridge/socket.h"
#include "kvtbridge/text.h"

namespace kvtbridge {

const ModeKeyword ModeKeywords[22] = {
    {"CW", 0},   {"AMSU", 16}, {"AMSL", 17}, {"AMS", 8},  {"AMN", 12}, {"AM", 1},
    {"FMN", 2},  {"FMW", 3},   {"LSB", 4},   {"USB", 5},  {"FMM", 6},  {"DSB", 13},
    {"ISB", 14}, {"FM3", 10},  {"FM6", 11},  {"FSK", 7},  {"SAM", 8},  {"DAB", 9},
    {"PM", 15},  {"DRM", 18},  {"APCO", 19}, {"UDM", 20},
};

namespace {

constexpr int32_t kModeWhenUnknown = 1;  // AM

bool StartsWith(const std::string& text, const char* keyword) {
  return text.compare(0, std::char_traits<char>::length(keyword), keyword) == 0;
}

// What follows the keyword, trimmed of spaces and tabs (its LF stays).
std::string Argument(const std::string& line, size_t keywordLength) {
  std::string argument = line.substr(keywordLength);
  return Trim(argument);
}

// Decimal, after leading white space (CR and LF included); no digits give 0. Out of range numbers
// become the nearest 32-bit limit, for mute and volume as well.
int32_t ToNumber(const std::string& argument) {
  const long long value = std::strtoll(argument.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The frequency is stored only inside the receiver's range in kHz, compared unsigned with both
// bounds included. A receiver whose range we cannot read gets nothing stored.
void SetFrequency(const std::string& argument) {
  const uint8_t* range =
      PointedRecord(ProcessReceiverInfo(), xrs::receiver_info::kFrequencyRange, 8);
  if (range == nullptr) return;
  const uint32_t hertz = static_cast<uint32_t>(ToNumber(argument));
  const uint32_t kilohertz = hertz / 1000;
  if (kilohertz >= xrs::ReadWord(range, 0) && kilohertz <= xrs::ReadWord(range, 4)) {
    StorePending(Slot::Frequency, static_cast<int32_t>(hertz));
  }
}

int32_t ModeFor(const std::string& argument) {
  for (const ModeKeyword& entry : ModeKeywords) {
    if (StartsWith(argument, entry.keyword)) return entry.mode;
  }
  return kModeWhenUnknown;
}

}  // namespace

void HandleSetCommand(const std::string& line, Socket& connection) {
  // Every keyword needs the receiver powered; a refused line gets no reply.
  if (GetSetting(Setting::Power) <= 0) return;

  if (StartsWith(line, "SET BANDWIDTH")) {
    StorePending(Slot::Bandwidth, ToNumber(Argument(line, 13)));
  } else if (StartsWith(line, "SET FREQUENCY")) {
    SetFrequency(Argument(line, 13));
  } else if (StartsWith(line, "SET FREQ")) {
    SetFrequency(Argument(line, 8));
  } else if (StartsWith(line, "SET IF SHIFT")) {
    StorePending(Slot::IfShift, ToNumber(Argument(line, 12)));
  } else if (StartsWith(line, "SET MODE")) {
    const std::string argument = Argument(line, 8);
    if (argument.empty()) return;
    StorePending(Slot::Mode, ModeFor(argument));
  } else if (StartsWith(line, "SET MUTE")) {
    StorePending(Slot::Mute, ToNumber(Argument(line, 8)));
  } else if (StartsWith(line, "SET VOLUME")) {
    const std::string argument = Argument(line, 10);
    if (argument.empty()) return;
    const int32_t volume = ToNumber(argument);
    if (volume < 0) return;
    // Without a ReceiverInfo the limit is unknown, so nothing is stored; the reply stays "OK".
    const uint8_t* info = ProcessReceiverInfo();
    if (info != nullptr) {
      const uint32_t maximum = xrs::ReadWord(info, xrs::receiver_info::kMaxVolume);
      const uint32_t wanted = static_cast<uint32_t>(volume);
      StorePending(Slot::Volume, static_cast<int32_t>(wanted > maximum ? maximum : wanted));
    }
  } else {
    return;
  }
  connection.SendLine("OK");
}

}  // namespace kvtbridge
