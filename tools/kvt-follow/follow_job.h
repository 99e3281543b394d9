// What one follower does, whoever hosts it: kvt-follow from its command line, kvt-hub from the
// [follow] section of its settings. Both read each value with the functions here, so that a value
// means the same, with the same defaults and bounds, in either; each names the option or the key
// itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "tools/kvt-follow/follower.h"
#include "tools/kvt-follow/transceiver.h"

namespace kvtfollow {

enum class SourceKind { None, Rigctld, Flrig, Udp };

constexpr const char* kDefaultFlrigHost = "127.0.0.1";
constexpr uint16_t kDefaultFlrigPort = 12345;
constexpr uint16_t kDefaultUdpPort = 12060;

struct FollowJob {
  SourceKind source = SourceKind::None;
  std::string host;   // rigctld's or flrig's
  uint16_t port = 0;  // rigctld's, flrig's or the UDP port
  // udp: whom packets are taken from; empty means this computer only (ThisComputer).
  std::vector<allowlist::Network> allow;
  Direction direction = Direction::Follow;
  int64_t offsetHz = 0;
  bool mode = true;
  uint32_t intervalMs = kDefaultIntervalMs;
};

// 127.0.0.0/8: the senders a UDP source takes packets from unless it is told more.
std::vector<allowlist::Network> ThisComputer();

// Each false with the reason in `why`; the reason names no option or key.
// The source's address: HOST:PORT for rigctld (required) and flrig, PORT for udp; empty text gives
// flrig's and udp's default.
bool ParseSourceAddress(SourceKind kind, const std::string& text, FollowJob* job, std::string* why);
bool ParseOffset(const std::string& text, int64_t* hz, std::string* why);
bool ParseInterval(const std::string& text, uint32_t* ms, std::string* why);
// "follow", "lead" or "both".
bool ParseDirection(const std::string& text, Direction* direction, std::string* why);
const char* DirectionName(Direction direction);
// "rigctld", "flrig", "udp"; "" for None.
const char* SourceName(SourceKind kind);

// The reasons of the checks across values, for each host to name its own option or key with.
constexpr const char* kBroadcastCannotLead = "a logger's broadcast only tells; it cannot be led";
constexpr const char* kAllowIsForUdp = "rigctld and flrig are reached, not listened to";

// "rigctld at 127.0.0.1:4534", "flrig at ...", "the radio information on UDP port 12060".
std::string SourceText(const FollowJob& job);
// What a host says once the follower runs: "the receiver follows rigctld at ..., KVTBridge at
// 127.0.0.1:21685; offset 1000 Hz".
std::string JobText(const FollowJob& job, const std::string& kvtAddress);

enum class OpenFailure { None, BadAddress, PortInUse };
// The transceiver `job` names, ready to be read: rigctld's host resolved, the UDP port bound;
// `report` gets a UDP source's one-time messages. Null with the reason in `why` and its kind in
// `failure`.
std::unique_ptr<Transceiver> OpenTransceiver(const FollowJob& job,
                                             std::function<void(const std::string&)> report,
                                             std::string* why, OpenFailure* failure);
// The follower's options for `job`.
FollowerOptions JobOptions(const FollowJob& job, std::function<void(const std::string&)> report);

}  // namespace kvtfollow
