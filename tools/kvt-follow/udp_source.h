// The source that --udp and `source = udp` name: the radio information that N1MM Logger+
// broadcasts over UDP, and the loggers that copy its format: one XML document per datagram,
// <RadioInfo> with the radio's number (<RadioNr>), the receive frequency in tens of hertz (<Freq>),
// the mode by name (<Mode>) and which radio has the focus (<ActiveRadioNr>). Other documents
// (contacts, application information) share the port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "platform/network.h"
#include "tools/kvt-follow/transceiver.h"

namespace kvtfollow {

// The radio's packets come at least every 10 s; after this long without one, the source counts as
// gone.
constexpr uint32_t kRadioSilenceMs = 30000;
// A datagram longer than this is junk; the logger's are under 2 KiB.
constexpr int kMaxDatagramBytes = 8192;

enum class Packet {
  Radio,       // a RadioInfo of the radio in use: `tuning` holds it
  OtherRadio,  // a RadioInfo of a radio other than the active one (two-radio stations)
  Other,       // another document of the logger's (a contact, ...): not for us, not junk
  Junk,        // not a document of the format, or beyond the limits of xml_limits.h
};
// The radio number of a RadioInfo without <RadioNr> (a one-radio station's logger may send none).
constexpr int64_t kUnnumberedRadio = -1;
// Reads one datagram's text. The mode is the receiver's name for the logger's (follow_modes.h).
// `radio`, when given, gets a Radio's or OtherRadio's <RadioNr> (or kUnnumberedRadio).
Packet ParseRadioInfo(const char* data, size_t length, Tuning* tuning, int64_t* radio = nullptr);

// At most this many datagrams are taken at once before the newest is acted on, so that a sender
// faster than their reading cannot hold the follower in the read for good.
constexpr int kMaxDatagramsAtOnce = 1024;

// A broadcast source: waits for datagrams on a UDP port and takes them only from `allow`ed
// addresses. It counts what it ignored and says so once for each kind.
//
// The newest broadcast wins: a logger may send faster than the receiver carries out sets, so Read
// takes every datagram waiting (up to kMaxDatagramsAtOnce) and keeps the newest packet of each
// radio. Its tuning is that of the newest among them whose radio had the focus when it was sent;
// a radio whose newest packet says the focus went elsewhere is not followed, even if an older one
// of its packets had it. The packets in between are never set, so the socket's buffer never fills
// behind a set and drops the newest.
class UdpSource : public Transceiver {
 public:
  // `report` gets the one-time messages.
  UdpSource(uint16_t port, std::vector<allowlist::Network> allow,
            std::function<void(const std::string&)> report);
  ~UdpSource() override;
  UdpSource(const UdpSource&) = delete;
  UdpSource& operator=(const UdpSource&) = delete;

  // Binds the port: on every address when `allow` admits another computer, else on loopback.
  // False with the reason in `why`.
  bool Open(std::string* why);
  std::string Name() const override;
  // Waits up to `waitMs` for a datagram, then takes all that are waiting: Fresh with the newest
  // tuning of the radio in focus, Nothing when none came or none of them was such a packet.
  ReadResult Read(uint32_t waitMs, Tuning* tuning, std::string* why) override;
  bool CanLead() const override { return false; }
  bool Tune(int64_t, std::string* why) override;
  bool SetMode(const std::string&, std::string* why) override;
  std::string Summary() const override;

 private:
  // The newest packet of one radio among the datagrams taken at once.
  struct Newest {
    int64_t radio;
    bool focus;  // a Radio packet: its radio had the focus
    uint64_t order;
    Tuning tuning;
  };
  // Counts one received datagram and, if it is a packet of a radio, keeps it in `newest`.
  void Take(platform::DatagramResult result, const platform::Datagram& datagram, const char* buffer,
            uint64_t order, std::vector<Newest>* newest);

  const uint16_t port_;
  const std::vector<allowlist::Network> allow_;
  const std::function<void(const std::string&)> report_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  uint64_t taken_ = 0, junk_ = 0, refused_ = 0;
  bool silenceReported_ = false;
  std::chrono::steady_clock::time_point lastRadio_{};  // the last radio packet's arrival
  bool heard_ = false;                                 // a radio packet has come
};

}  // namespace kvtfollow
