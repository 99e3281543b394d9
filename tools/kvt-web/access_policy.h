// Who may use kvt-web: the peers it admits (loopback always, other IPv4 networks when told), the
// names a browser may call it by (DNS rebinding), and the origin a state change must come from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"

namespace kvtweb {

class AccessPolicy {
 public:
  void Allow(const allowlist::Network& network) { networks_.push_back(network); }
  // A host name besides "localhost" and address literals that pages may use (--host-name).
  void AllowHostName(const std::string& name);

  // The peer's address as text; loopback is always admitted.
  bool AdmitsPeer(const std::string& address) const;
  // The Host header: an IPv4 literal, "localhost" or a given name, with an optional port. Any other
  // name may be one an attacker's DNS points at this machine.
  bool AdmitsHost(const std::string& host) const;
  // An Origin header is present on every cross-site request a browser sends; it must be this
  // very server as the page's own Host names it.
  static bool SameOrigin(const std::string& origin, const std::string& host);

 private:
  std::vector<allowlist::Network> networks_;
  std::vector<std::string> hostNames_;  // lower case
};

}  // namespace kvtweb
