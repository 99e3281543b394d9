// The transceiver as kvt-follow sees it, whatever the source: its frequency and its mode in the
// receiver's words, read and (for the sources that can be led) set. Each source turns its own mode
// names into the receiver's and back.
#pragma once

#include <cstdint>
#include <string>

namespace kvtfollow {

struct Tuning {
  int64_t hz = 0;
  std::string mode;  // the receiver's mode name; empty when the transceiver's has no counterpart
  bool operator==(const Tuning& other) const { return hz == other.hz && mode == other.mode; }
  bool operator!=(const Tuning& other) const { return !(*this == other); }
};

enum class ReadResult {
  Fresh,    // `tuning` holds the transceiver's tuning now
  Nothing,  // nothing new (a broadcast source between its packets)
  Lost,     // the source cannot be reached or answered wrongly; `why` says how
};

// Threading: one thread reads and sets; Interrupt may be called from any other.
class Transceiver {
 public:
  virtual ~Transceiver() = default;
  // "rigctld at 127.0.0.1:4532", for messages.
  virtual std::string Name() const = 0;
  // The transceiver's tuning. A source that is polled asks at once; a broadcast one waits up to
  // `waitMs` for a packet.
  virtual ReadResult Read(uint32_t waitMs, Tuning* tuning, std::string* why) = 0;
  // Whether Tune and SetMode work (false for a broadcast source).
  virtual bool CanLead() const = 0;
  // Sets the transceiver's frequency; false with the reason in `why`.
  virtual bool Tune(int64_t hz, std::string* why) = 0;
  // Sets the mode nearest the receiver's mode `receiverMode`; false with the reason in `why`
  // (also when the transceiver has no such mode).
  virtual bool SetMode(const std::string& receiverMode, std::string* why) = 0;
  // What the source counted over its life (ignored packets), for the last message; may be empty.
  virtual std::string Summary() const { return std::string(); }
};

}  // namespace kvtfollow
