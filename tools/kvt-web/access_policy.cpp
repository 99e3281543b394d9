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
  if (!AllDigits(host.substr(colon + 1))) return std::string();
  return host.substr(0, colon);
}

}  // namespace

bool ParseIPv4(const std::string& text, uint32_t* address) {
  uint32_t result = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
      ++digits;
    }
    // No leading zeros: "010" reads as octal in some parsers and as ten in others.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[at - digits] == '0'))
      return false;
    result = (result << 8) | value;
  }
  if (at != text.size()) return false;
  *address = result;
  return true;
}

bool ParseNetwork(const std::string& text, Network* network) {
  const size_t slash = text.find('/');
  uint32_t address;
  if (!ParseIPv4(text.substr(0, slash), &address)) return false;
  int bits = 32;
  if (slash != std::string::npos) {
    const std::string length = text.substr(slash + 1);
    if (length.empty() || length.size() > 2 ||
        length.find_first_not_of("0123456789") != std::string::npos)
      return false;
    bits = std::stoi(length);
    if (bits > 32) return false;
  }
  const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  network->address = address & mask;
  network->mask = mask;
  return true;
}

void AccessPolicy::AllowHostName(const std::string& name) { hostNames_.push_back(Lower(name)); }

bool AccessPolicy::AdmitsPeer(const std::string& text) const {
  uint32_t address;
  if (!ParseIPv4(text, &address)) return false;
  if ((address >> 24) == 127) return true;
  for (const Network& network : networks_) {
    if ((address & network.mask) == network.address) return true;
  }
  return false;
}

bool AccessPolicy::AdmitsHost(const std::string& host) const {
  const std::string name = Lower(HostName(host));
  if (name.empty()) return false;
  uint32_t address;
  if (name == "localhost" || ParseIPv4(name, &address)) return true;
  return std::find(hostNames_.begin(), hostNames_.end(), name) != hostNames_.end();
}

bool AccessPolicy::SameOrigin(const std::string& origin, const std::string& host) {
  return !host.empty() && Lower(origin) == "http://" + Lower(host);
}

}  // namespace kvtweb
