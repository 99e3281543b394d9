/*
 * Takes radio tunings from datagrams that a logger broadcasts. Open binds the socket and has to
 * succeed before Read can receive. Read gathers a batch of waiting datagrams and passes them one
 * by one to Take, which checks the sender, lets ParseRadioInfo sort the text and keeps one entry
 * per radio number in a list local to Read. Read then returns the latest entry whose radio had the
 * focus. The counters and the silence state last from one Read to the next in plain members
 * without a lock.
 */
#include "tools/kvt-follow/udp_source.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>

#include "platform/network.h"
#include "tools/kvt-common/parse.h"
#include "tools/kvt-follow/follow_modes.h"
#include "tools/kvt-follow/xml_limits.h"

namespace kvtfollow {
namespace {

// An element's text as a whole number without sign, at most 12 digits; false for anything else.
bool Number(const tinyxml2::XMLElement* root, const char* name, int64_t* value) {
  // FirstChildElement looks among the root's direct children, so the same name nested deeper is
  // not found. A missing element and an empty one both end as a null text.
  const tinyxml2::XMLElement* element = root->FirstChildElement(name);
  const char* text = element != nullptr ? element->GetText() : nullptr;
  if (text == nullptr) return false;
  return kvtcommon::ParseDecimal(text, 0, INT64_MAX, {false, kvtcommon::Signs::None, 12}, value);
}

bool OnlyLoopback(const std::vector<allowlist::Network>& allow) {
  for (const allowlist::Network& network : allow) {
    if (network.prefix < 8 || (network.address >> 24) != 127) return false;
  }
  return true;
}

}  // namespace

// `tuning` is written after the last rejection, so for any result but Radio it keeps what the
// caller had in it.
Packet ParseRadioInfo(const char* data, size_t length, Tuning* tuning, int64_t* radio) {
  if (!WithinXmlLimits(data, length)) return Packet::Junk;
  tinyxml2::XMLDocument xml;
  if (xml.Parse(data, length) != tinyxml2::XML_SUCCESS) return Packet::Junk;
  const tinyxml2::XMLElement* root = xml.RootElement();
  if (root == nullptr) return Packet::Junk;
  if (std::strcmp(root->Name(), "RadioInfo") != 0) return Packet::Other;
  int64_t tensOfHz;
  // 1 THz at most: a number beyond any radio's is junk.
  if (!Number(root, "Freq", &tensOfHz) || tensOfHz == 0 || tensOfHz > 100000000000LL)
    return Packet::Junk;
  // `active` starts without a value; the && below reads it only after Number has filled it.
  int64_t number = kUnnumberedRadio, active;
  const bool numbered = Number(root, "RadioNr", &number);
  if (radio != nullptr) *radio = numbered ? number : kUnnumberedRadio;
  if (numbered && Number(root, "ActiveRadioNr", &active) && number != active)
    return Packet::OtherRadio;
  // <Freq> 1420000 becomes 14200000 Hz. The bound above keeps the product at 10^12 or less, far
  // inside int64_t.
  tuning->hz = tensOfHz * 10;
  // A missing or empty <Mode> does not spoil the packet: the frequency still counts and the mode
  // stays empty.
  const tinyxml2::XMLElement* mode = root->FirstChildElement("Mode");
  tuning->mode = mode != nullptr && mode->GetText() != nullptr ? ReceiverModeFor(mode->GetText())
                                                               : std::string();
  return Packet::Radio;
}

UdpSource::UdpSource(uint16_t port, std::vector<allowlist::Network> allow,
                     std::function<void(const std::string&)> report)
    : port_(port), allow_(std::move(allow)), report_(std::move(report)) {}

UdpSource::~UdpSource() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
}

bool UdpSource::Open(std::string* why) {
  const uint32_t address = OnlyLoopback(allow_) ? 0x7F000001u : 0;
  socket_ = platform::OpenUdpSocket(address, port_);
  if (socket_ == platform::kInvalidSocket) {
    *why = "cannot take UDP port " + std::to_string(port_) + " (" + platform::LastNetErrorText() +
           "; is another program on it?)";
    return false;
  }
  return true;
}

std::string UdpSource::Name() const {
  return "the radio information on UDP port " + std::to_string(port_);
}

ReadResult UdpSource::Read(uint32_t waitMs, Tuning* tuning, std::string* why) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  char buffer[kMaxDatagramBytes];
  std::vector<Newest> newest;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Tested before the deadline, so that even a Read with `waitMs` 0 can report the silence. It
    // is reported once per silence: later Reads return Nothing until a radio packet clears the
    // flag, and before the first packet there is no silence to report.
    if (heard_ && !silenceReported_ &&
        now - lastRadio_ > std::chrono::milliseconds(kRadioSilenceMs)) {
      silenceReported_ = true;
      *why = "no radio information for " + std::to_string(kRadioSilenceMs / 1000) + " s";
      return ReadResult::Lost;
    }
    if (now >= deadline) return ReadResult::Nothing;
    // The cast cuts off fractions: 0.4 ms left would become a wait of 0 and the loop would spin
    // until the deadline. The 1 added below makes it a wait of 1 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The first datagram is waited for; those that came with it or meanwhile are taken at once.
    uint32_t wait = static_cast<uint32_t>(left.count()) + 1;
    newest.clear();
    for (int taken = 0; taken < kMaxDatagramsAtOnce; ++taken) {
      platform::Datagram datagram;
      const platform::DatagramResult result =
          platform::ReceiveDatagram(socket_, buffer, sizeof buffer, wait, &datagram);
      if (result == platform::DatagramResult::TimedOut) break;
      if (result == platform::DatagramResult::Failed) {
        *why = "the UDP socket failed";
        return ReadResult::Lost;
      }
      Take(result, datagram, buffer, static_cast<uint64_t>(taken), &newest);
      wait = 0;
    }
    // Entries stand in the order their radios were first seen, so arrival is compared by `order`.
    // With radio 1, radio 2, radio 1 as packets 0, 1, 2, the first entry holds order 2 and wins if
    // it has the focus.
    const Newest* latest = nullptr;
    for (const Newest& packet : newest) {
      if (packet.focus && (latest == nullptr || packet.order > latest->order)) latest = &packet;
    }
    // A batch of refused, junk or unfocused packets neither ends the Read nor renews lastRadio_;
    // the remaining time is waited out.
    if (latest == nullptr) continue;
    heard_ = true;
    silenceReported_ = false;
    lastRadio_ = Clock::now();
    *tuning = latest->tuning;
    return ReadResult::Fresh;
  }
}

void UdpSource::Take(platform::DatagramResult result, const platform::Datagram& datagram,
                     const char* buffer, uint64_t order, std::vector<Newest>* newest) {
  // The sender is checked before size and content, so a malformed packet from an address not
  // admitted counts as refused, not as junk.
  if (!allowlist::AnyHolds(allow_, datagram.fromAddress)) {
    if (refused_++ == 0)
      report_("ignoring packets from " + allowlist::IPv4Text(datagram.fromAddress) +
              ", which --allow does not admit (further ones are counted)");
    return;
  }
  Tuning packet;
  int64_t radio = kUnnumberedRadio;
  const Packet kind =
      result == platform::DatagramResult::TooLong
          ? Packet::Junk
          : ParseRadioInfo(buffer, static_cast<size_t>(datagram.length), &packet, &radio);
  if (kind == Packet::Junk) {
    if (junk_++ == 0)
      report_("ignoring a malformed packet from " + allowlist::IPv4Text(datagram.fromAddress) +
              " (further ones are counted)");
    return;
  }
  if (kind != Packet::Radio && kind != Packet::OtherRadio) return;
  // Counts packets that a later one of the same batch replaces too, so the total can exceed the
  // number of Fresh results.
  if (kind == Packet::Radio) ++taken_;
  // An OtherRadio packet is kept as well, with focus false and an empty tuning: it must overwrite
  // an earlier focused entry of the same radio, or Read would follow a radio that has lost the
  // focus.
  const Newest taken{radio, kind == Packet::Radio, order, packet};
  for (Newest& known : *newest) {
    if (known.radio == radio) {
      known = taken;
      return;
    }
  }
  newest->push_back(taken);
}

bool UdpSource::Tune(int64_t, std::string* why) {
  *why = "a broadcast cannot be steered";
  return false;
}

bool UdpSource::SetMode(const std::string&, std::string* why) {
  *why = "a broadcast cannot be steered";
  return false;
}

std::string UdpSource::Summary() const {
  return std::to_string(taken_) + " radio packets taken, " + std::to_string(junk_) +
         " malformed ignored, " + std::to_string(refused_) + " from addresses not admitted";
}

}  // namespace kvtfollow
