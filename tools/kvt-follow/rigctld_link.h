// The transceiver behind a Hamlib rigctld (or any server of its network rig protocol): read by
// "f" and "m", set by "F" and "M". Hamlib's mode names are kvt-rigctld's table. One connection,
// made again after a failure at the next read or set.
#pragma once

#include <cstdint>
#include <string>

#include "platform/network.h"
#include "tools/kvt-follow/transceiver.h"

namespace kvtfollow {

// A reply line longer than this is not rigctld's: the connection is dropped.
constexpr size_t kRigctldMaxLine = 256;
// How long rigctld gets to connect and to answer a command.
constexpr uint32_t kRigctldTimeoutMs = 1500;

class RigctldLink : public Transceiver {
 public:
  RigctldLink(std::string host, uint32_t address, uint16_t port);
  ~RigctldLink() override;
  RigctldLink(const RigctldLink&) = delete;
  RigctldLink& operator=(const RigctldLink&) = delete;

  std::string Name() const override;
  ReadResult Read(uint32_t waitMs, Tuning* tuning, std::string* why) override;
  bool CanLead() const override { return true; }
  bool Tune(int64_t hz, std::string* why) override;
  bool SetMode(const std::string& receiverMode, std::string* why) override;

 private:
  bool Connect(std::string* why);
  void Drop();
  // Sends `command` and reads `lines` reply lines; a reply "RPRT n" with n other than 0 is a
  // refusal. False with the reason in `why`.
  bool Exchange(const std::string& command, int lines, std::string* reply, std::string* why);
  bool ReadLine(std::string* line, std::string* why);

  const std::string host_;
  const uint32_t address_;
  const uint16_t port_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::string pending_;  // received and not yet read
};

}  // namespace kvtfollow
