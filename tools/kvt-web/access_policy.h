// Who may use kvt-web: the peers it admits (loopback always, other IPv4 networks when told), the
// names a browser may call it by (DNS rebinding), the origin a state change must come from, and
// the peers that only watch.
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

  // Peers in `network` only watch: they see the receiver, the lists and the scan, and change
  // nothing (--read-only-from). SetReadOnly(true): every peer only watches (--read-only).
  void WatchOnly(const allowlist::Network& network) { watchOnly_.push_back(network); }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  // The peer's address as text; loopback is always admitted.
  bool AdmitsPeer(const std::string& address) const;
  // Whether the peer (its address as text) may change the receiver, a list or a scan.
  bool MayChange(const std::string& address) const;
  // The Host header: an IPv4 literal, "localhost" or a given name, with an optional port. Any other
  // name may be one an attacker's DNS points at this machine.
  bool AdmitsHost(const std::string& host) const;
  // An Origin header is present on every cross-site request a browser sends; it must be this
  // very server as the page's own Host names it.
  static bool SameOrigin(const std::string& origin, const std::string& host);

 private:
  std::vector<allowlist::Network> networks_;
  std::vector<std::string> hostNames_;  // lower case
  std::vector<allowlist::Network> watchOnly_;
  bool readOnly_ = false;
};

}  // namespace kvtweb
