#include "tools/kvt-follow/follow_options.h"

#include <cerrno>
#include <cstdlib>

#include "tools/kvt-server/session_server.h"

namespace kvtfollow {
namespace {

bool ParseWhole(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && *value >= low && *value <= high;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error) {
  bool sawAllow = false, sawLead = false, sawBoth = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // --flrig and --udp may go without their value: the next argument is theirs unless it is an
    // option.
    const bool hasNext = i + 1 < arguments.size();
    const bool nextIsValue = hasNext && arguments[i + 1].compare(0, 2, "--") != 0;
    auto source = [&](SourceKind kind) {
      if (line->source != SourceKind::None) {
        *error = option + ": one source only (--rigctld, --flrig or --udp)";
        return false;
      }
      line->source = kind;
      return true;
    };
    if (option == "--help" || option == "-h") {
      line->help = true;
    } else if (option == "--no-mode") {
      line->mode = false;
    } else if (option == "--lead") {
      sawLead = true;
      line->direction = Direction::Lead;
    } else if (option == "--both") {
      sawBoth = true;
      line->direction = Direction::Both;
    } else if (option == "--flrig") {
      if (!source(SourceKind::Flrig)) return false;
      line->host = "127.0.0.1";
      line->port = kDefaultFlrigPort;
      if (nextIsValue && !kvtserver::ParseHostPort(arguments[++i], &line->host, &line->port)) {
        *error = "--flrig " + arguments[i] + ": expected HOST:PORT, PORT from 1 to 65535";
        return false;
      }
    } else if (option == "--udp") {
      if (!source(SourceKind::Udp)) return false;
      line->port = kDefaultUdpPort;
      if (nextIsValue && !kvtserver::ParsePort(arguments[++i], &line->port)) {
        *error = "--udp " + arguments[i] + ": not a port number (1 to 65535)";
        return false;
      }
    } else if (option == "--rigctld" || option == "--offset" || option == "--interval" ||
               option == "--kvt" || option == "--allow") {
      if (!hasNext) {
        *error = option + " needs a value";
        return false;
      }
      const std::string& value = arguments[++i];
      long long number = 0;
      if (option == "--rigctld") {
        if (!source(SourceKind::Rigctld)) return false;
        if (!kvtserver::ParseHostPort(value, &line->host, &line->port)) {
          *error = "--rigctld " + value + ": expected HOST:PORT, PORT from 1 to 65535";
          return false;
        }
      } else if (option == "--offset") {
        if (!ParseWhole(value, -kMaxReceiverHz, kMaxReceiverHz, &number)) {
          *error = "--offset " + value + ": not a whole number of hertz (within +-4294967295)";
          return false;
        }
        line->offsetHz = number;
      } else if (option == "--interval") {
        if (!ParseWhole(value, kMinIntervalMs, kMaxIntervalMs, &number)) {
          *error = "--interval " + value + ": not a number of milliseconds from " +
                   std::to_string(kMinIntervalMs) + " to " + std::to_string(kMaxIntervalMs);
          return false;
        }
        line->intervalMs = static_cast<uint32_t>(number);
      } else if (option == "--kvt") {
        if (!kvtserver::ParseHostPort(value, &line->kvtHost, &line->kvtPort)) {
          *error = "--kvt " + value + ": expected HOST:PORT, PORT from 1 to 65535";
          return false;
        }
      } else {
        std::string why;
        if (!allowlist::ParseNetworks(value, &line->allow, &why)) {
          *error = "--allow " + value + ": " + why;
          return false;
        }
        sawAllow = true;
      }
    } else {
      *error = "unknown option " + option;
      return false;
    }
  }
  if (line->help) return true;
  if (line->source == SourceKind::None) {
    *error = "no source: give --rigctld HOST:PORT, --flrig or --udp";
    return false;
  }
  if (sawLead && sawBoth) {
    *error = "--lead and --both: one direction only";
    return false;
  }
  if (line->source == SourceKind::Udp && line->direction != Direction::Follow) {
    *error = std::string(sawLead ? "--lead" : "--both") +
             ": a logger's broadcast only tells; it cannot be led";
    return false;
  }
  if (sawAllow && line->source != SourceKind::Udp) {
    *error = "--allow: for --udp only (rigctld and flrig are reached, not listened to)";
    return false;
  }
  // The packets of this computer only, unless --allow says more.
  if (line->allow.empty()) line->allow.push_back(allowlist::Network{0x7F000000u, 8});
  return true;
}

}  // namespace kvtfollow
