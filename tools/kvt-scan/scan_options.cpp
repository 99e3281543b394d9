#include "tools/kvt-scan/scan_options.h"

#include "tools/kvt-common/parse.h"

namespace kvtscan {

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") {
      line->help = true;
      continue;
    }
    if (option.compare(0, 2, "--") != 0) {
      *error = "unknown option " + option;
      return false;
    }
    const std::string name = option.substr(2);
    if (IsScanFlag(name)) {
      std::string ignored;
      TakeScanValue(name, "yes", line, &ignored);
      continue;
    }
    const bool kvt = name == "kvt";
    ScanJob probe;
    std::string why;
    if (!kvt && TakeScanValue(name, "", &probe, &why) == ValueVerdict::Unknown) {
      *error = "unknown option " + option;
      return false;
    }
    if (i + 1 >= arguments.size()) {
      *error = option + " needs a value";
      return false;
    }
    const std::string& value = arguments[++i];
    bool ok = true;
    if (kvt) {
      ok = kvtcommon::ParseHostPort(value, &line->kvtHost, &line->kvtPort);
      why = "expected HOST:PORT, PORT from 1 to 65535";
    } else if (value.empty()) {
      ok = false;  // a file, a name or a number: never nothing on the command line
      why = "an empty value";
    } else {
      ok = TakeScanValue(name, value, line, &why) == ValueVerdict::Taken;
    }
    if (!ok) {
      *error = option + " " + value + ": " + why;
      return false;
    }
  }
  if (line->help) return true;
  std::string why;
  if (!CheckJob(*line, &why)) {
    *error = why == kListOrRange || why == kNothingToScan ? "give --list or --range (one of them)"
             : why == kRangeHasNoGroups                   ? "--group: " + why
                                                          : "--priority-every: " + why;
    return false;
  }
  return true;
}

}  // namespace kvtscan
