#include "tools/kvt-follow/follow_modes.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "xrs/mode_names.h"

namespace kvtfollow {
namespace {

struct Name {
  const char* transceiver;
  const char* receiver;
};
// Transceiver to receiver. Rigs name their reversed and data variants apart; the receiver hears
// them all with the plain demodulator of the side they use. The digital modes that loggers report
// (FT8, PSK31, ...) are sent on upper sideband.
const Name kToReceiver[] = {
    {"CW", "CW"},      {"CW-R", "CW"},    {"CWR", "CW"},   {"CW-U", "CW"},   {"CW-L", "CW"},
    {"CW-USB", "CW"},  {"CW-LSB", "CW"},  {"USB", "USB"},  {"USB-D", "USB"}, {"DIGU", "USB"},
    {"DATA-U", "USB"}, {"PKTUSB", "USB"}, {"FT8", "USB"},  {"FT4", "USB"},   {"PSK31", "USB"},
    {"PSK63", "USB"},  {"DIGI", "USB"},   {"LSB", "LSB"},  {"LSB-D", "LSB"}, {"DIGL", "LSB"},
    {"DATA-L", "LSB"}, {"PKTLSB", "LSB"}, {"AM", "AM"},    {"AM-D", "AM"},   {"SAM", "AMS"},
    {"DSB", "DSB"},    {"FM", "FMN"},     {"FM-N", "FMN"}, {"NFM", "FMN"},   {"FM-D", "FMN"},
    {"PKTFM", "FMN"},  {"WFM", "FMW"},    {"FM-W", "FMW"}, {"RTTY", "FSK"},  {"RTTY-R", "FSK"},
    {"RTTY-L", "FSK"}, {"RTTY-U", "FSK"}, {"FSK", "FSK"},  {"FSK-R", "FSK"},
};

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Receiver to transceiver, by the receiver's mode name: every FM width is FM, every AM variant
// AM; the receiver's modes that no transceiver has are absent.
const std::map<std::string, std::vector<std::string>>& ToTransceiver() {
  static const auto* const table = new std::map<std::string, std::vector<std::string>>{
      {"CW", {"CW", "CW-U", "CW-USB", "CW-L", "CW-LSB"}},
      {"USB", {"USB", "USB-D", "DIGU"}},
      {"LSB", {"LSB", "LSB-D", "DIGL"}},
      {"AM", {"AM"}},
      {"AMN", {"AM"}},
      {"AMS", {"SAM", "AM"}},
      {"AMSU", {"SAM", "AM"}},
      {"AMSL", {"SAM", "AM"}},
      {"DSB", {"DSB", "AM"}},
      {"FMN", {"FM", "FM-N", "NFM"}},
      {"FMM", {"FM", "FM-N", "NFM"}},
      {"FM3", {"FM-N", "NFM", "FM"}},
      {"FM6", {"FM-N", "NFM", "FM"}},
      {"FMW", {"WFM", "FM-W", "FM"}},
      {"FSK", {"RTTY", "FSK", "RTTY-L"}},
  };
  return *table;
}

}  // namespace

std::string ReceiverModeFor(const std::string& transceiverMode) {
  const std::string name = Upper(transceiverMode);
  for (const Name& entry : kToReceiver) {
    if (name == entry.transceiver) return entry.receiver;
  }
  return std::string();
}

const std::vector<std::string>& TransceiverModesFor(const std::string& receiverMode) {
  static const std::vector<std::string> none;
  const int32_t index = xrs::ModeIndex(receiverMode);
  if (index < 0) return none;
  const auto found = ToTransceiver().find(xrs::ModeName(index));
  return found == ToTransceiver().end() ? none : found->second;
}

}  // namespace kvtfollow
