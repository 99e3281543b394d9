// The transceiver behind flrig, through its XML-RPC interface (HTTP POST to /RPC2): read by
// rig.get_xcvr (empty while flrig has none: the source counts as gone), rig.get_vfo and
// rig.get_mode, set by rig.set_vfo and rig.set_mode. Mode names are the rig's own,
// as flrig lists them (rig.get_modes); follow_modes.h maps them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/kvt-follow/transceiver.h"

namespace kvtfollow {

// How long flrig gets to connect and to answer a call.
constexpr uint32_t kFlrigTimeoutMs = 1500;

class FlrigLink : public Transceiver {
 public:
  FlrigLink(std::string host, uint16_t port);
  ~FlrigLink() override;
  FlrigLink(const FlrigLink&) = delete;
  FlrigLink& operator=(const FlrigLink&) = delete;

  std::string Name() const override;
  ReadResult Read(uint32_t waitMs, Tuning* tuning, std::string* why) override;
  bool CanLead() const override { return true; }
  bool Tune(int64_t hz, std::string* why) override;
  bool SetMode(const std::string& receiverMode, std::string* why) override;

 private:
  struct Http;
  // One call; false with the reason in `why`.
  bool Call(const std::string& document, std::string* text, std::vector<std::string>* items,
            std::string* why);

  const std::string host_;
  const uint16_t port_;
  std::unique_ptr<Http> http_;
  std::vector<std::string> modes_;  // the rig's mode names, asked once per connection
};

}  // namespace kvtfollow
