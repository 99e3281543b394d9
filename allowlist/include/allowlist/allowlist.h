// IPv4 addresses and networks as operators write them in allow-lists: "192.168.1.20" (one address)
// or "192.168.1.0/24", several separated by commas or spaces. The reading is strict, since a list
// decides who may steer a receiver: dotted decimal with four parts and no leading zeros (some
// readers take "010" for eight), a prefix from 0 to 32, and no bits set beyond the prefix
// ("192.168.1.5/24" may mean one host or the whole network, so it is refused with the network
// named, never widened to it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace allowlist {

struct Network {
  uint32_t address = 0;  // host byte order, no bits beyond the prefix
  int prefix = 32;       // 0 to 32

  uint32_t Mask() const { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }
  bool Holds(uint32_t client) const { return (client & Mask()) == address; }
  // "a.b.c.d/n"
  std::string Text() const;
};

// "a.b.c.d", strictly; false for anything else.
bool ParseIPv4(const std::string& text, uint32_t* address);
std::string IPv4Text(uint32_t address);

// One address or network; false with the reason, which quotes `text`, in `why`.
bool ParseNetwork(const std::string& text, Network* network, std::string* why);
// Items separated by commas and/or blanks, appended to `networks`; false with the reason for the
// first bad item, or for a list with none, in `why` (nothing is appended then).
bool ParseNetworks(const std::string& text, std::vector<Network>* networks, std::string* why);

// The longest prefix of `networks` that holds `client`, or -1 when none does.
int BestMatch(const std::vector<Network>& networks, uint32_t client);
inline bool AnyHolds(const std::vector<Network>& networks, uint32_t client) {
  return BestMatch(networks, client) >= 0;
}
// "a.b.c.d/n a.b.c.d/n ..."
std::string NetworksText(const std::vector<Network>& networks);

}  // namespace allowlist
