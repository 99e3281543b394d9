#include "tools/kvt-cat/cat_commands.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "tools/kvt-cat/kenwood_modes.h"
#include "tools/kvt-common/parse.h"

namespace kvtcat {
namespace {

constexpr char kRefused[] = "?;";

// A set's answer: nothing once it is carried out, nothing either when KVTBridge could not be
// asked (the radio that is switched off says nothing), nothing when another client's newer set of
// the same setting replaced it (a radio two programs steer takes the last), and "?;" when it was
// refused by KVTBridge (the receiver is off) or not carried out by the receiver (beyond its range,
// refused at once once that edge is known).
std::string AnswerFor(SetOutcome outcome) {
  return outcome == SetOutcome::NotTaken || outcome == SetOutcome::Ignored ? kRefused : "";
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A KVTBridge number reply; false when KVTBridge could not be asked or did not answer a number.
bool GetNumber(Receiver& receiver, const char* command, long long* value) {
  std::string reply;
  int64_t number;
  if (!receiver.Get(command, &reply) ||
      !kvtcommon::ParseDecimal(reply, INT64_MIN, INT64_MAX, kvtcommon::kCNumber, &number)) {
    return false;
  }
  *value = number;
  return true;
}

std::string Padded(long long value, int width) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*lld", width, value);
  return text;
}

// The frequency as FA, FB and IF carry it: eleven digits of Hz. KVTBridge prints its 32-bit
// frequency word signed, so above 2^31 Hz it reads negative.
bool GetFrequencyDigits(Receiver& receiver, std::string* digits) {
  long long hz;
  if (!GetNumber(receiver, "GET FREQ", &hz)) return false;
  if (hz < 0) hz += 4294967296LL;
  if (hz < 0 || hz > 4294967295LL) return false;  // not a frequency word: not KVTBridge
  *digits = Padded(hz, 11);
  return true;
}

bool GetModeDigit(Receiver& receiver, char* digit) {
  std::string mode;
  if (!receiver.Get("GET MODE", &mode)) return false;
  *digit = KenwoodModeFor(mode);
  return true;
}

// The S-meter reading on the TS-2000's scale: 0 to 15 for S0 to S9 (6 dB an S unit), 15 to 30 for
// S9 to S9+60 dB. S9 is -73 dBm below 30 MHz and -93 dBm above.
long long MeterFor(long long dbm, long long hz) {
  const long long s9 = hz > 30000000LL ? -93 : -73;
  const double over = static_cast<double>(dbm - s9);
  const double meter = over <= 0 ? 15.0 + over * 15.0 / 54.0 : 15.0 + over / 4.0;
  if (meter <= 0) return 0;
  if (meter >= 30) return 30;
  return std::lround(meter);
}

// The IF answer's fixed fields: frequency, 5 spaces, RIT/XIT offset +0000, RIT off, XIT off,
// memory bank 0, channel 00, receiving, the mode, VFO A, no scan, no split, no tone, tone 00, no
// shift. 38 bytes in all; Hamlib rejects one byte fewer or more.
std::string IfAnswer(const std::string& frequency, char mode) {
  return "IF" + frequency + "     " + "+0000" + "000" + "00" + "0" + mode + "000000" + "0;";
}

// AG0's answer: the volume on Kenwood's 0 to 255 scale; "?;" for a receiver that reports no
// volume range, empty when KVTBridge could not be asked.
std::string VolumeAnswer(Receiver& receiver) {
  long long value, maximum;
  if (!GetNumber(receiver, "GET VOLUME", &value) ||
      !GetNumber(receiver, "GET VOLUME MAXIMUM", &maximum)) {
    return "";
  }
  if (maximum <= 0 || value < 0) return kRefused;
  if (value > maximum) value = maximum;
  return "AG0" + Padded((value * 255 + maximum / 2) / maximum, 3) + ";";
}

// FW's answer: the filter width in Hz; empty when KVTBridge could not be asked.
std::string BandwidthAnswer(Receiver& receiver) {
  long long value;
  if (!GetNumber(receiver, "GET BANDWIDTH", &value)) return "";
  if (value < 0) value = 0;  // not reported yet
  return "FW" + Padded(value > 9999 ? 9999 : value, 4) + ";";
}

}  // namespace

CatSession::CatSession(Receiver& receiver, bool readOnly)
    : receiver_(receiver), readOnly_(readOnly) {}

std::string CatSession::Feed(const char* data, size_t size) {
  std::string answers;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == ';') {
      answers += discarding_ ? std::string(kRefused) : Serve(pending_);
      discarding_ = false;
      pending_.clear();
    } else if ((c == '\r' || c == '\n') && pending_.empty()) {
      // Some programs end each command with a line end as well; between commands it means nothing.
    } else if (!discarding_) {
      pending_ += c;
      if (pending_.size() > kMaxCommandBytes) {
        pending_.clear();
        discarding_ = true;
      }
    }
  }
  return answers;
}

std::string CatSession::Serve(const std::string& command) {
  const std::string name = command.substr(0, 2);
  const std::string rest = command.size() > 2 ? command.substr(2) : std::string();
  std::string frequency;
  char mode;
  long long value;
  // The radio's identity, once the receiver can be reached: a radio that is off does not answer.
  if (command == "ID") return GetNumber(receiver_, "GET POWER", &value) ? kIdAnswer : "";
  if (command == "IF") {
    if (!GetFrequencyDigits(receiver_, &frequency) || !GetModeDigit(receiver_, &mode)) return "";
    return IfAnswer(frequency, mode);
  }
  if (name == "FA" || name == "FB") {
    // One tuner: VFO A and VFO B are both the receiver's frequency.
    if (rest.empty()) {
      return GetFrequencyDigits(receiver_, &frequency) ? name + frequency + ";" : "";
    }
    return rest.size() == 11 && AllDigits(rest) ? SetFrequency(rest) : kRefused;
  }
  if (name == "FR" || name == "FT") {
    // Receiving and transmitting on VFO A, the only one; choosing it again changes nothing.
    if (rest.empty()) return name + "0;";
    return rest == "0" ? "" : kRefused;
  }
  if (command == "MD") return GetModeDigit(receiver_, &mode) ? std::string("MD") + mode + ";" : "";
  if (name == "MD") return rest.size() == 1 ? SetMode(rest[0]) : kRefused;
  if (command == "AI") return std::string("AI") + autoInformation_ + ";";
  if (name == "AI") {
    return rest.size() == 1 && rest[0] >= '0' && rest[0] <= '3' ? SetAutoInformation(rest[0])
                                                                : kRefused;
  }
  if (command == "PS") {
    if (!GetNumber(receiver_, "GET POWER", &value)) return "";
    return value > 0 ? "PS1;" : "PS0;";
  }
  if (command == "PS1") {
    // Switching on a receiver that is on changes nothing; one that is off cannot be switched on.
    if (!GetNumber(receiver_, "GET POWER", &value)) return "";
    return value > 0 ? "" : kRefused;
  }
  if (command == "SM0") {
    long long dbm, hz;
    if (!GetNumber(receiver_, "GET SMETER", &dbm) || !GetNumber(receiver_, "GET FREQ", &hz)) {
      return "";
    }
    if (hz < 0) hz += 4294967296LL;
    return "SM0" + Padded(MeterFor(dbm, hz), 4) + ";";
  }
  if (command == "AG0") return VolumeAnswer(receiver_);
  if (name == "AG" && rest.size() == 4 && rest[0] == '0' && AllDigits(rest)) {
    return SetVolume(rest.substr(1));
  }
  if (command == "FW") return BandwidthAnswer(receiver_);
  if (name == "FW") return rest.size() == 4 && AllDigits(rest) ? SetBandwidth(rest) : kRefused;
  // Receiving is what the receiver always does; transmitting is refused as a radio refuses a
  // command it cannot carry out.
  if (command == "RX") return "";
  return kRefused;
}

std::string CatSession::SetFrequency(const std::string& digits) {
  if (readOnly_) return kRefused;
  int64_t hz;
  if (!kvtcommon::ParseDecimal(digits, kMinFrequencyHz, kMaxFrequencyHz, kvtcommon::kDigits, &hz))
    return kRefused;
  // KVTBridge reads the number as a signed 32-bit value and then takes its bits as unsigned, so a
  // frequency of 2^31 Hz or more is sent as its negative counterpart.
  const std::string word = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(hz)));
  return AnswerFor(receiver_.Set("SET FREQ " + word, "GET FREQ", word));
}

std::string CatSession::SetMode(char digit) {
  const std::string wanted = KvtModeFor(digit);
  if (wanted.empty() || readOnly_) return kRefused;
  // A receiver mode that Kenwood reports as this digit already is left as it is: a program that
  // writes back the mode it read must not narrow wide FM to FM, say.
  char current;
  if (!GetModeDigit(receiver_, &current)) return "";
  if (current == KenwoodModeFor(wanted)) return "";
  return AnswerFor(receiver_.Set("SET MODE " + wanted, "GET MODE", wanted));
}

std::string CatSession::SetVolume(const std::string& digits) {
  if (readOnly_) return kRefused;
  int64_t level;
  long long maximum;
  if (!kvtcommon::ParseDecimal(digits, 0, 255, kvtcommon::kDigits, &level)) return kRefused;
  if (!GetNumber(receiver_, "GET VOLUME MAXIMUM", &maximum)) return "";
  if (maximum <= 0) return kRefused;
  const std::string volume = std::to_string((level * maximum + 127) / 255);
  return AnswerFor(receiver_.Set("SET VOLUME " + volume, "GET VOLUME", volume));
}

std::string CatSession::SetBandwidth(const std::string& digits) {
  if (readOnly_) return kRefused;
  // 0 asks for the mode's normal filter, which the receiver chose with the mode.
  int64_t number = 0;
  kvtcommon::ParseDecimal(digits, 0, 9999, kvtcommon::kDigits, &number);
  const std::string width = std::to_string(number);
  if (width == "0") return "";
  return AnswerFor(receiver_.Set("SET BANDWIDTH " + width, "GET BANDWIDTH", width));
}

std::string CatSession::SetAutoInformation(char setting) {
  autoInformation_ = setting;
  reported_.clear();
  // What the client is taken to know already: only changes from here on are reported.
  if (AutoInformationOn() && !ReportedValues(&reported_)) reported_.clear();
  return "";
}

bool CatSession::ReportedValues(std::vector<std::string>* answers) {
  std::string frequency;
  char mode;
  if (!GetFrequencyDigits(receiver_, &frequency) || !GetModeDigit(receiver_, &mode)) return false;
  const std::string volume = VolumeAnswer(receiver_), bandwidth = BandwidthAnswer(receiver_);
  if (volume.empty() || bandwidth.empty()) return false;
  // A receiver without a volume range has no AG to report.
  *answers = {"FA" + frequency + ";", std::string("MD") + mode + ";",
              volume == kRefused ? "" : volume, bandwidth};
  return true;
}

std::string CatSession::AutoInformation() {
  if (!AutoInformationOn()) return "";
  std::vector<std::string> now;
  if (!ReportedValues(&now)) return "";
  std::string reports;
  for (size_t i = 0; i < now.size(); ++i) {
    if (i >= reported_.size() || now[i] != reported_[i]) reports += now[i];
  }
  reported_ = now;
  return reports;
}

}  // namespace kvtcat
