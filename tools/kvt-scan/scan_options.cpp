/*
 * Builds the option table from kScanValueNames, so that a name added there becomes an option
 * without a change here, and reads the arguments through it into the job. Values go through
 * TakeScanValue one at a time; CheckJob then judges them together, and its reasons are reworded
 * with the options' names.
 */
#include "tools/kvt-scan/scan_options.h"

#include "tools/kvt-common/options.h"
#include "tools/kvt-common/parse.h"

namespace kvtscan {

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error) {
  // Each of the job's values is an option of its name; the flags take no value.
  std::vector<std::string> names;  // "--hang", ...: the rules point at these while they are read
  const std::string all = kScanValueNames;
  for (size_t at = 0; at < all.size();) {
    const size_t comma = all.find(',', at);
    names.push_back("--" + all.substr(at, comma - at));
    at = comma == std::string::npos ? all.size() : all.find_first_not_of(' ', comma + 1);
  }
  // `names` must be complete by now: growing it later could move the strings and leave the rules'
  // c_str() pointers dangling.
  std::vector<kvtcommon::OptionRule> rules;
  for (const std::string& option : names) {
    const std::string name = option.substr(2);
    if (IsScanFlag(name)) {
      rules.push_back({option.c_str(), kvtcommon::OptionValue::None,
                       [line, name](const std::string&, std::string* why) {
                         return TakeScanValue(name, "yes", line, why) == ValueVerdict::Taken;
                       }});
    } else {
      rules.push_back({option.c_str(), kvtcommon::OptionValue::Required,
                       [line, name](const std::string& value, std::string* why) {
                         // TakeScanValue would take an empty text for some names, and an empty
                         // range would clear one given before.
                         if (value.empty()) {
                           *why = "an empty value";  // a file, a name or a number: never nothing
                           return false;
                         }
                         return TakeScanValue(name, value, line, why) == ValueVerdict::Taken;
                       }});
    }
  }
  rules.push_back({"--kvt", kvtcommon::OptionValue::Required,
                   [line](const std::string& value, std::string* why) {
                     if (kvtcommon::ParseHostPort(value, &line->kvtHost, &line->kvtPort))
                       return true;
                     *why = "expected HOST:PORT, PORT from 1 to 65535";
                     return false;
                   }});
  const kvtcommon::OptionsRead read =
      kvtcommon::ReadOptions(arguments, kvtcommon::WithHelp(&line->help, rules));
  if (read.mistake != kvtcommon::OptionMistake::None) {
    *error = read.message;
    return false;
  }
  // Comes before CheckJob, so that asking for help alone is not refused for lack of a list.
  if (line->help) return true;
  std::string why;
  // The reasons are told apart by their text, so the constants in scan_job.h must stay distinct.
  if (!CheckJob(*line, &why)) {
    *error = why == kListOrRange || why == kNothingToScan ? "give --list or --range (one of them)"
             : why == kRangeHasNoGroups                   ? "--group: " + why
                                                          : "--priority-every: " + why;
    return false;
  }
  return true;
}

}  // namespace kvtscan
