/*
 * Turns allow-list text into networks and finds which of them cover a client address.
 * ParseNetworks splits the list, ParseNetwork reads each item through ParseIPv4, and both number
 * fields end up in ParseDecimal. Results go into local variables first and reach the caller's
 * output only on success, so a refused text leaves the earlier value intact. Addresses are plain
 * integers with the first part in the top byte, which lets masks and shifts work directly.
 */
#include "allowlist/allowlist.h"

#include <cstdio>

namespace allowlist {
namespace {

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// One to `longest` decimal digits at `at`, without a leading zero unless it is the only digit; its
// value, at most `maximum`, in `value`, and `at` moved past it.
bool ParseDecimal(const std::string& text, size_t* at, size_t longest, uint32_t maximum,
                  uint32_t* value) {
  const size_t start = *at;
  uint32_t result = 0;
  // The length limit also keeps the sum from overflowing: callers ask for at most 3 digits, so 999
  // is the largest value before the range check.
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - start < longest) {
    result = result * 10 + static_cast<uint32_t>(text[*at] - '0');
    ++*at;
  }
  const size_t digits = *at - start;
  if (digits == 0 || (digits > 1 && text[start] == '0') || result > maximum) return false;
  if (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') return false;  // too many digits
  *value = result;
  return true;
}

}  // namespace

std::string Network::Text() const { return IPv4Text(address) + "/" + std::to_string(prefix); }

bool ParseIPv4(const std::string& text, uint32_t* address) {
  uint32_t result = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    uint32_t value;
    if (!ParseDecimal(text, &at, 3, 255, &value)) return false;
    result = (result << 8) | value;
  }
  if (at != text.size()) return false;
  *address = result;
  return true;
}

std::string IPv4Text(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

bool ParseNetwork(const std::string& text, Network* network, std::string* why) {
  const size_t slash = text.find('/');
  uint32_t address;
  // Without a slash, find gives npos and substr returns the whole text; the prefix then stays at
  // its default of 32.
  if (!ParseIPv4(text.substr(0, slash), &address)) {
    *why = "\"" + text + "\" is not an IPv4 address or network";
    return false;
  }
  Network parsed;
  parsed.address = address;
  if (slash != std::string::npos) {
    size_t at = slash + 1;
    uint32_t prefix;
    if (!ParseDecimal(text, &at, 2, 32, &prefix) || at != text.size()) {
      *why = "\"" + text + "\" has no prefix length from 0 to 32 after its /";
      return false;
    }
    parsed.prefix = static_cast<int>(prefix);
  }
  if ((address & ~parsed.Mask()) != 0) {
    parsed.address = address & parsed.Mask();
    *why = "\"" + text + "\" has bits set beyond its /" + std::to_string(parsed.prefix) +
           "; the network is " + parsed.Text();
    return false;
  }
  *network = parsed;
  return true;
}

bool ParseNetworks(const std::string& text, std::vector<Network>* networks, std::string* why) {
  std::vector<Network> parsed;
  size_t at = 0;
  for (;;) {
    while (at < text.size() && IsSeparator(text[at])) ++at;
    if (at == text.size()) break;
    const size_t start = at;
    while (at < text.size() && !IsSeparator(text[at])) ++at;
    Network network;
    if (!ParseNetwork(text.substr(start, at - start), &network, why)) return false;
    parsed.push_back(network);
  }
  if (parsed.empty()) {
    *why = "no address or network given";
    return false;
  }
  // Appending waits until the last item has parsed, so a bad one cannot leave half a list behind.
  networks->insert(networks->end(), parsed.begin(), parsed.end());
  return true;
}

int BestMatch(const std::vector<Network>& networks, uint32_t client) {
  // Starting below 0 lets a matching /0 count as a match.
  int best = -1;
  for (const Network& network : networks) {
    if (network.Holds(client) && network.prefix > best) best = network.prefix;
  }
  return best;
}

std::string NetworksText(const std::vector<Network>& networks) {
  std::string text;
  for (const Network& network : networks) text += (text.empty() ? "" : " ") + network.Text();
  return text;
}

}  // namespace allowlist
