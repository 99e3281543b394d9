/*
 * Models a receiver purely as state in memory: a profile gives its identity and limits, one block
 * presents these to plug-ins, and one object holds the current settings. Plug-in requests and
 * operator commands for frequency, mode, volume and mute meet in the same setters, so both obey
 * the same limits. An accepted change stores the value, describes it in the outcome text and
 * appends a notification to the caller's list; a refused one only writes the text. Queries read
 * the same state back and change nothing. Time comes from outside: the caller sets it before a
 * change or a tick, and the signal level follows from it.
 */
#include "tools/xrs-sim/receiver.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "xrs/mode_names.h"

namespace xrs_sim {
namespace {

using xrs::Word;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result holds at most 255 characters; vsnprintf cuts longer text and still ends it with a
// zero.
std::string Format(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

std::string ModeText(int32_t mode) { return xrs::ModeNameOrNumber(mode); }

// Writes at most room - 1 bytes and relies on the block starting zeroed, so the last byte of the
// field stays zero even when the text is cut. The product name has 76 - 44 = 32 bytes of room,
// hence 31 characters.
void CopyText(uint32_t* words, size_t offset, size_t room, const char* text) {
  std::strncpy(reinterpret_cast<char*>(words) + offset, text, room - 1);
}

}  // namespace

const std::vector<ReceiverProfile>& ReceiverProfiles() {
  // Built on the first call and kept until the program ends, so references and pointers to a
  // profile stay valid. The range is in kHz but the start frequency in Hz, and nothing checks that
  // it lies inside the range: 7050000 is 7050 kHz.
  static const std::vector<ReceiverProfile> profiles = {
      {"G305", "G305", "G305-20417", "G305 classic receiver", false, 9, 1800000, 3000, 31, 7050000},
      {"G313", "G313", "G313-31008", "G313 classic receiver with DSP", false, 9, 3500000, 4000, 31,
       7050000},
      {"G315", "G315", "G315-12345", "G315 classic wideband receiver", false, 9, 3500000, 4000, 31,
       7050000},
      {"G30DDC", "G30DDC", "G30D-08811", "Digital downconverter receiver, 50 MHz", true, 9, 50000,
       5000, 30, 9650000},
      {"G33DDC", "G33DDC", "G33D-04217", "Digital downconverter receiver, dual channel", true, 9,
       50000, 5000, 30, 9650000},
      {"G35DDC", "G35DDC", "G35D-11530", "Digital downconverter receiver, 3.5 GHz", true, 9,
       3500000, 5000, 30, 9650000},
      {"G39DDC", "G39DDC", "G39D-00724", "Digital downconverter receiver, VHF and UHF", true, 25000,
       3500000, 8000, 30, 145500000},
  };
  return profiles;
}

const ReceiverProfile* FindReceiverProfile(const std::string& name) {
  for (const ReceiverProfile& profile : ReceiverProfiles()) {
    if (name.size() == std::strlen(profile.name)) {
      bool same = true;
      for (size_t i = 0; i < name.size(); ++i) {
        // Only the given name is upper-cased, so names in the table must be in capitals to be
        // found. The equal lengths checked before keep the index inside both texts.
        same = same && std::toupper(static_cast<unsigned char>(name[i])) == profile.name[i];
      }
      if (same) return &profile;
    }
  }
  return nullptr;
}

// Fields not written here keep the zero of the block's initialiser, so the remaining pointer
// fields read as null.
ReceiverInfoBlock::ReceiverInfoBlock(const ReceiverProfile& profile) {
  namespace ri = xrs::receiver_info;
  // Records the pointer fields lead to, past the last field.
  constexpr size_t kRangeRecord = 400;    // {minimum, maximum} kHz
  constexpr size_t kIfShiftRecord = 408;  // 24 bytes, the maximum at 20
  xrs::WriteWord(words_, ri::kSize, kSize);
  CopyText(words_, ri::kProductName, ri::kSerialNumber - ri::kProductName, profile.productName);
  CopyText(words_, ri::kSerialNumber, ri::kModelText - ri::kSerialNumber, profile.serialNumber);
  CopyText(words_, ri::kModelText, ri::kModelTextMaxChars, profile.modelText);
  xrs::WriteWord(words_, ri::kWord160, 1);  // the first (and only) receiver of this server
  xrs::WriteWord(words_, kRangeRecord, profile.minimumKHz);
  xrs::WriteWord(words_, kRangeRecord + 4, profile.maximumKHz);
  // The field holds an absolute address inside this very object; a copy of the block would still
  // point into the original.
  xrs::WriteWord(words_, ri::kFrequencyRange,
                 xrs::PointerWord(reinterpret_cast<uint8_t*>(words_) + kRangeRecord));
  xrs::WriteWord(words_, kIfShiftRecord + ri::kIfShiftMaximumInRecord, profile.ifShiftMaximum);
  xrs::WriteWord(words_, ri::kIfShiftLimits,
                 xrs::PointerWord(reinterpret_cast<uint8_t*>(words_) + kIfShiftRecord));
  xrs::WriteWord(words_, ri::kMaxVolume, profile.maxVolume);
  static_assert(kIfShiftRecord + 24 <= kSize, "records inside the block");
  static_assert(kSize >= ri::kMinimumRelocatableSize, "every pointer field inside the block");
}

// Volume starts at half the maximum, rounded down: 31 gives 15. The two data areas get
// recognisable contents, bytes 1 to 12 in one and three non-zero words in the other, so a fetch
// can be told from an untouched buffer.
SimulatedReceiver::SimulatedReceiver(const ReceiverProfile& profile)
    : profile_(profile), frequency_(profile.startFrequency), volume_(profile.maxVolume / 2) {
  for (size_t i = 0; i < sizeof area0E06_; ++i) area0E06_[i] = static_cast<uint8_t>(i + 1);
  std::memset(record0B01_, 0, sizeof record0B01_);
  xrs::WriteWord(record0B01_, 0, 1000);
  xrs::WriteWord(record0B01_, 4, 2000);
  xrs::WriteWord(record0B01_, 20, 5000);
}

// Replaces any earlier meter and starts the new one at the present tuning. The level is read at
// once, so a query before the next tick already sees the band; with the power off it is left as it
// was.
void SimulatedReceiver::UseBand(std::vector<Signal> signals, uint32_t smeterLagMs) {
  smeter_.reset(new SMeter(std::move(signals), smeterLagMs, {frequency_, bandwidth_, ifShift_}));
  if (power_ != 0) signalDbm_ = smeter_->Read(elapsedMs_);
}

// Must follow every change of frequency, bandwidth or IF shift, after the new value is stored, or
// the meter goes on measuring the old passband. Does nothing without a band.
void SimulatedReceiver::Retuned() {
  if (smeter_) smeter_->Retune(elapsedMs_, {frequency_, bandwidth_, ifShift_});
}

// Answers with the power off too. Signed values travel as two's complement, so -80 dBm is returned
// as 0xFFFFFFB0. An unknown code also returns 0, which only `known` tells apart from a real zero.
Word SimulatedReceiver::Query(Word code, Word size, void* data, bool* known) const {
  *known = true;
  const bool withBlock = data != nullptr && size != 0;
  switch (code) {
    case xrs::PN_POWER: return power_;
    case xrs::PNR_FREQUENCY: return frequency_;
    case xrs::PNR_MODE: return static_cast<Word>(mode_);
    case xrs::CODE_0B00: return static_cast<Word>(signalDbm_);
    // -80 dBm becomes 60, and the -140 of a switched-off receiver becomes 0.
    case xrs::CODE_0B02: return static_cast<Word>(signalDbm_ + 140);  // level on a 0-based scale
    case xrs::PNR_ATTEN: return attenuator_;
    case xrs::CODE_0C02: return value0C02_;
    case xrs::PNR_BANDWIDTH: return bandwidth_;
    case xrs::PNR_AGC: return agc_;
    case xrs::PNR_IFSHIFT: return static_cast<Word>(ifShift_);
    case xrs::PNR_VOLUME: return volume_;
    case xrs::PNR_MUTE: return mute_;
    case xrs::CODE_0F02: return value0F02_;
    case xrs::CODE_0E06:
      // The server fills only an area of the size it knows; anything else is left alone.
      if (withBlock && size == xrs::kArea0E06Size) std::memcpy(data, area0E06_, sizeof area0E06_);
      return selector0E06_;
    case xrs::CODE_0B01:
      if (withBlock && size == xrs::kRecord0B01Size) {
        std::memcpy(data, record0B01_, sizeof record0B01_);
      }
      return value0B01_;
    default: *known = false; return 0;
  }
}

// Only this path checks the power; the operator's setters work with the receiver off. The
// notification carries its own code, which can differ from the request's: 0x1100 sets the volume
// and 0x0E00 reports it.
void SimulatedReceiver::Request(Word code, Word parameter, Word size, const void* data,
                                std::string* outcome, std::vector<Notification>* notifications) {
  if (power_ == 0) {
    *outcome = "refused: the receiver is off";
    return;
  }
  const bool withBlock = data != nullptr;
  switch (code) {
    // The setter's result can be dropped because a refusal is already explained in `outcome`.
    case xrs::XRS_SET_FREQUENCY: SetFrequency(parameter, outcome, notifications); return;
    case xrs::XRS_SET_MODE:
      SetMode(static_cast<int32_t>(parameter), outcome, notifications);
      return;
    case xrs::XRS_SET_VOLUME: SetVolume(parameter, outcome, notifications); return;
    case xrs::XRS_SET_MUTE: SetMute(parameter != 0, outcome, notifications); return;
    case xrs::XRS_SET_BANDWIDTH:
      if (parameter == 0) {
        *outcome = "refused: a bandwidth of 0 Hz";
        return;
      }
      bandwidth_ = parameter;
      Retuned();
      *outcome = Format("bandwidth %u Hz", bandwidth_);
      notifications->push_back({xrs::PNR_BANDWIDTH, bandwidth_});
      return;
    case xrs::XRS_SET_IFSHIFT: {
      // The word is read as signed: 0xFFFFFF38 is -200 Hz. Both limits are themselves allowed.
      const int32_t shift = static_cast<int32_t>(parameter);
      const int32_t limit = static_cast<int32_t>(profile_.ifShiftMaximum);
      if (shift < -limit || shift > limit) {
        *outcome = Format("refused: IF shift outside -%d to %d Hz", limit, limit);
        return;
      }
      ifShift_ = shift;
      Retuned();
      *outcome = Format("IF shift %d Hz", ifShift_);
      notifications->push_back({xrs::PNR_IFSHIFT, parameter});
      return;
    }
    case xrs::CODE_1106:
      // The copy below takes a fixed 12 bytes, so any other size is refused before the plug-in's
      // memory is read.
      if (!withBlock || size != xrs::kArea0E06Size) {
        *outcome = Format("refused: needs a %u-byte area, got %u bytes", xrs::kArea0E06Size, size);
        return;
      }
      selector0E06_ = parameter;
      std::memcpy(area0E06_, data, sizeof area0E06_);
      *outcome = Format("12-byte area stored, selector %u", selector0E06_);
      notifications->push_back({xrs::CODE_0E06, selector0E06_});
      return;
    // As a request this code stores the 28-byte record, while the same code in a query returns the
    // signal level. The record is read back, and its change reported, under 0x0B01.
    case xrs::CODE_0B00:
      if (!withBlock || size != xrs::kRecord0B01Size) {
        *outcome =
            Format("refused: needs a %u-byte record, got %u bytes", xrs::kRecord0B01Size, size);
        return;
      }
      value0B01_ = parameter;
      std::memcpy(record0B01_, data, sizeof record0B01_);
      *outcome = Format("28-byte record stored, value %u", value0B01_);
      notifications->push_back({xrs::CODE_0B01, value0B01_});
      return;
    case xrs::CODE_150A:
      value0F02_ = parameter;
      *outcome = Format("value 0x0F02 now %u", value0F02_);
      notifications->push_back({xrs::CODE_0F02, value0F02_});
      return;
    default: *outcome = "ignored: this receiver knows no such request"; return;
  }
}

bool SimulatedReceiver::SetFrequency(Word hertz, std::string* outcome,
                                     std::vector<Notification>* notifications) {
  // In hertz: 50000001 Hz is beyond 50000 kHz even though its whole kilohertz are not.
  if (hertz < profile_.minimumKHz * 1000ull || hertz > profile_.maximumKHz * 1000ull) {
    *outcome = Format("refused: %u Hz is outside %u to %u kHz", hertz, profile_.minimumKHz,
                      profile_.maximumKHz);
    return false;
  }
  frequency_ = hertz;
  Retuned();
  *outcome = Format("frequency %u Hz", frequency_);
  notifications->push_back({xrs::PNR_FREQUENCY, frequency_});
  return true;
}

bool SimulatedReceiver::SetMode(int32_t mode, std::string* outcome,
                                std::vector<Notification>* notifications) {
  // Checked before storing, so the stored mode always has a name. The meter is not retuned, as it
  // is given no mode.
  if (xrs::ModeName(mode) == nullptr) {
    *outcome = Format("refused: no mode %d", mode);
    return false;
  }
  mode_ = mode;
  *outcome = "mode " + ModeText(mode_);
  notifications->push_back({xrs::PNR_MODE, static_cast<Word>(mode_)});
  return true;
}

bool SimulatedReceiver::SetVolume(Word volume, std::string* outcome,
                                  std::vector<Notification>* notifications) {
  // A negative volume arrives as a huge unsigned word and fails this one test; -1 is 4294967295,
  // shown as -1 in the text.
  if (volume > profile_.maxVolume) {
    *outcome = Format("refused: volume %d is outside 0 to %u", static_cast<int32_t>(volume),
                      profile_.maxVolume);
    return false;
  }
  volume_ = volume;
  *outcome = Format("volume %u", volume_);
  notifications->push_back({xrs::PNR_VOLUME, volume_});
  return true;
}

void SimulatedReceiver::SetMute(bool mute, std::string* outcome,
                                std::vector<Notification>* notifications) {
  mute_ = mute ? 1 : 0;
  *outcome = Format("mute %u", mute_);
  notifications->push_back({xrs::PNR_MUTE, mute_});
}

// The other settings survive switching off, and the stored signal level changes only at the next
// tick.
void SimulatedReceiver::SetPower(bool on, std::string* outcome,
                                 std::vector<Notification>* notifications) {
  power_ = on ? 1 : 0;
  *outcome = on ? "power on" : "power off";
  notifications->push_back({xrs::PN_POWER, power_});
}

// Call SetTime first, as the level is computed for the stored time. The first two notifications go
// out even with the power off, then with -140 dBm; the last needs the power on.
void SimulatedReceiver::Tick(std::vector<Notification>* notifications) {
  if (power_ == 0) {
    signalDbm_ = -140;
  } else if (smeter_) {
    signalDbm_ = smeter_->Read(elapsedMs_);
  } else {
    // A slow fade of about half a minute, so that GET SMETER shows a living receiver.
    signalDbm_ = -80 + static_cast<int32_t>(std::lround(12.0 * std::sin(elapsedMs_ / 5000.0)));
  }
  notifications->push_back({xrs::CODE_0B00, static_cast<Word>(signalDbm_)});
  notifications->push_back({xrs::CODE_0E09, 0});
  if (power_ != 0) notifications->push_back({xrs::PNR_SLEVELDBM, static_cast<Word>(signalDbm_)});
}

// The whole line passes through Format and is cut at 255 characters. The temporary mode text lives
// until the call returns, so its pointer stays valid while it is printed.
std::string SimulatedReceiver::Status() const {
  return Format(
      "%s (serial %s): power %s, frequency %u Hz, mode %s, bandwidth %u Hz, volume %u of %u, "
      "mute %u, IF shift %d Hz, signal %d dBm",
      profile_.productName, profile_.serialNumber, power_ != 0 ? "on" : "off", frequency_,
      ModeText(mode_).c_str(), bandwidth_, volume_, profile_.maxVolume, mute_, ifShift_,
      signalDbm_);
}

}  // namespace xrs_sim
