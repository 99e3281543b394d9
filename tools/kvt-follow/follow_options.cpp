#include "tools/kvt-follow/follow_options.h"

#include "tools/kvt-server/session_server.h"

namespace kvtfollow {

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
      std::string why;
      if (!ParseSourceAddress(SourceKind::Flrig, nextIsValue ? arguments[++i] : "", line, &why)) {
        *error = "--flrig " + arguments[i] + ": " + why;
        return false;
      }
    } else if (option == "--udp") {
      if (!source(SourceKind::Udp)) return false;
      std::string why;
      if (!ParseSourceAddress(SourceKind::Udp, nextIsValue ? arguments[++i] : "", line, &why)) {
        *error = "--udp " + arguments[i] + ": " + why;
        return false;
      }
    } else if (option == "--rigctld" || option == "--offset" || option == "--interval" ||
               option == "--kvt" || option == "--allow") {
      if (!hasNext) {
        *error = option + " needs a value";
        return false;
      }
      const std::string& value = arguments[++i];
      std::string why;
      if (option == "--rigctld") {
        if (!source(SourceKind::Rigctld)) return false;
        if (!ParseSourceAddress(SourceKind::Rigctld, value, line, &why)) {
          *error = "--rigctld " + value + ": " + why;
          return false;
        }
      } else if (option == "--offset") {
        if (!ParseOffset(value, &line->offsetHz, &why)) {
          *error = "--offset " + value + ": " + why;
          return false;
        }
      } else if (option == "--interval") {
        if (!ParseInterval(value, &line->intervalMs, &why)) {
          *error = "--interval " + value + ": " + why;
          return false;
        }
      } else if (option == "--kvt") {
        if (!kvtserver::ParseHostPort(value, &line->kvtHost, &line->kvtPort)) {
          *error = "--kvt " + value + ": expected HOST:PORT, PORT from 1 to 65535";
          return false;
        }
      } else {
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
    *error = std::string(sawLead ? "--lead" : "--both") + ": " + kBroadcastCannotLead;
    return false;
  }
  if (sawAllow && line->source != SourceKind::Udp) {
    *error = std::string("--allow: for --udp only (") + kAllowIsForUdp + ")";
    return false;
  }
  // The packets of this computer only, unless --allow says more.
  if (line->allow.empty()) line->allow = ThisComputer();
  return true;
}

}  // namespace kvtfollow
