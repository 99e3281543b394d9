/*
 * Walks a command line once from left to right, matches each argument by its exact name in a table
 * and hands its value to that entry's callback. The callbacks run during the walk, so those before
 * a mistake have already taken effect when it is returned. WithHelp and ArgumentsOf prepare the
 * table and the arguments for it.
 */
#include "tools/kvt-common/options.h"

#include <algorithm>

namespace kvtcommon {
namespace {

OptionsRead Mistake(OptionMistake mistake, const std::string& message) {
  OptionsRead read;
  read.mistake = mistake;
  read.message = message;
  return read;
}

}  // namespace

OptionsRead ReadOptions(const std::vector<std::string>& arguments,
                        const std::vector<OptionRule>& table, Operands operands) {
  OptionsRead read;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // A lone "-" and an empty argument count as operands too, being shorter than two characters.
    if (operands != Operands::None && (option.size() < 2 || option[0] != '-')) {
      if (operands == Operands::Anywhere) {
        read.collected.push_back(option);
        continue;
      }
      read.operands = i;
      return read;
    }
    const auto rule = std::find_if(table.begin(), table.end(),
                                   [&](const OptionRule& known) { return option == known.name; });
    if (rule == table.end()) return Mistake(OptionMistake::Unknown, "unknown option " + option);
    const bool hasNext = i + 1 < arguments.size();
    std::string value;
    bool given = false;
    if (rule->value == OptionValue::Required) {
      if (!hasNext) return Mistake(OptionMistake::MissingValue, option + " needs a value");
      given = true;
    } else if (rule->value == OptionValue::Optional) {
      // "--udp --port" leaves the value out and reads --port next, while "--udp -5" takes "-5" as
      // the value.
      given = hasNext && arguments[i + 1].compare(0, 2, "--") != 0;
    }
    // Stepping onto the value keeps the loop from reading it again as an option or operand.
    if (given) value = arguments[++i];
    std::string why;
    if (!rule->take(value, &why)) {
      return Mistake(OptionMistake::BadValue,
                     option + (given ? " " + value : std::string()) + ": " + why);
    }
    if (rule->last) break;
  }
  read.operands = arguments.size();
  return read;
}

std::vector<OptionRule> WithHelp(bool* help, std::vector<OptionRule> rules) {
  const auto take = [help](const std::string&, std::string*) { return *help = true; };
  // In front because the lookup takes the first match: a later rule named -h is never reached.
  rules.insert(rules.begin(),
               {{"--help", OptionValue::None, take, true}, {"-h", OptionValue::None, take, true}});
  return rules;
}

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  return arguments;
}

}  // namespace kvtcommon
