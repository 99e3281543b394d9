/*
 * Answers yes or no about a request from the text of its peer address, Host and Origin, against
 * lists filled beforehand; text that does not parse is refused. The peer checks are independent:
 * MayChange does not ask whether AdmitsPeer would admit.
 */
#include "tools/kvt-web/access_policy.h"

#include <algorithm>
#include <cctype>

namespace kvtweb {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// The host part of a Host header without its port; empty when malformed.
std::string HostName(const std::string& host) {
  const size_t colon = host.find(':');
  if (colon == std::string::npos) return host;
  // Splitting at the first colon refuses an IPv6 literal: "[::1]:80" leaves ":1]:80", which is not
  // all digits.
  if (!AllDigits(host.substr(colon + 1))) return std::string();
  return host.substr(0, colon);
}

}  // namespace

void AccessPolicy::AllowHostName(const std::string& name) { hostNames_.push_back(Lower(name)); }

bool AccessPolicy::AdmitsPeer(const std::string& text) const {
  uint32_t address;
  if (!allowlist::ParseIPv4(text, &address)) return false;
  return (address >> 24) == 127 || allowlist::AnyHolds(networks_, address);
}

bool AccessPolicy::MayChange(const std::string& text) const {
  uint32_t address;
  if (readOnly_ || !allowlist::ParseIPv4(text, &address)) return false;
  return !allowlist::AnyHolds(watchOnly_, address);
}

bool AccessPolicy::AdmitsHost(const std::string& host) const {
  const std::string name = Lower(HostName(host));
  if (name.empty()) return false;
  uint32_t address;
  if (name == "localhost" || allowlist::ParseIPv4(name, &address)) return true;
  return std::find(hostNames_.begin(), hostNames_.end(), name) != hostNames_.end();
}

bool AccessPolicy::SameOrigin(const std::string& origin, const std::string& host) {
  return !host.empty() && Lower(origin) == "http://" + Lower(host);
}

}  // namespace kvtweb
