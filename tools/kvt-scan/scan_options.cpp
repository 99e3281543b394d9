#include "tools/kvt-scan/scan_options.h"

#include "tools/kvt-server/session_server.h"

namespace kvtscan {

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") {
      line->help = true;
      continue;
    }
    if (option == "--lockout") {
      line->lockoutHits = true;
      continue;
    }
    if (option == "--stay") {
      line->stay = true;
      continue;
    }
    static const char* const kValued[] = {
        "--list", "--group",  "--range",    "--threshold",      "--hysteresis",
        "--hang", "--dwell",  "--priority", "--priority-every", "--hits",
        "--kvt",  "--settle", "--log"};
    bool valued = false;
    for (const char* known : kValued) valued = valued || option == known;
    if (!valued) {
      *error = "unknown option " + option;
      return false;
    }
    if (i + 1 >= arguments.size()) {
      *error = option + " needs a value";
      return false;
    }
    const std::string& value = arguments[++i];
    std::string why;
    bool ok = true;
    if (option == "--list") {
      line->list = value;
      ok = !value.empty();
      why = "a file or a list's name";
    } else if (option == "--group") {
      line->group = value;
    } else if (option == "--range") {
      ok = ParseRange(value, line, &why);
    } else if (option == "--threshold") {
      ok = ParseLevel(value, &line->thresholdDbm, &why);
    } else if (option == "--hysteresis") {
      ok = ParseHysteresis(value, &line->hysteresisDb, &why);
    } else if (option == "--hang") {
      ok = ParseSeconds(value, false, &line->hangMs, &why);
    } else if (option == "--dwell") {
      ok = ParseSeconds(value, true, &line->dwellMs, &why);
    } else if (option == "--priority") {
      line->priority = value;
      ok = !value.empty();
      why = "a channel's name or frequency in Hz";
    } else if (option == "--priority-every") {
      ok = ParseSeconds(value, false, &line->priorityEveryMs, &why);
    } else if (option == "--hits") {
      line->hitsCsv = value;
      ok = !value.empty();
      why = "a file name";
    } else if (option == "--kvt") {
      ok = kvtserver::ParseHostPort(value, &line->kvtHost, &line->kvtPort);
      why = "expected HOST:PORT, PORT from 1 to 65535";
    } else if (option == "--settle") {
      ok = ParseSettle(value, &line->settleMs, &why);
    } else {
      line->logPath = value;
      ok = !value.empty();
      why = "a file name";
    }
    if (!ok) {
      *error = option + " " + value + ": " + why;
      return false;
    }
  }
  if (line->help) return true;
  std::string why;
  if (!CheckJob(*line, &why)) {
    *error = why == kListOrRange        ? "give --list or --range (one of them)"
             : why == kRangeHasNoGroups ? "--group: " + why
                                        : "--priority-every: " + why;
    return false;
  }
  return true;
}

}  // namespace kvtscan
