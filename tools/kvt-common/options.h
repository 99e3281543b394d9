// The command-line loop the tools share: each argument is looked up in a table of options, and a
// mistake is named in one wording for its kind. It prints nothing and never ends the program: the
// tool decides what to print and which exit status a mistake gets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kvtcommon {

enum class OptionValue {
  None,      // a switch: --read-only
  Required,  // the next argument is its value, whatever it is: --port 4532
  Optional,  // the next argument is its value unless it begins with "--": --udp [PORT]
};

struct OptionRule {
  const char* name;
  OptionValue value;
  // Takes the option with its value ("" for a switch or an optional value not given); false, with
  // the reason in `why`, for a value it does not take.
  std::function<bool(const std::string& value, std::string* why)> take;
  bool last = false;  // the arguments after it are not read (--help, where it wins over the rest)
};

enum class OptionMistake { None, Unknown, MissingValue, BadValue };

// Where a tool's operands ("-" or a word that does not begin with '-') may stand. An option's value
// is never taken for one.
enum class Operands {
  None,      // there are none: such a word is an unknown option
  Trailing,  // after the options: the first one begins them, and nothing after it is read
  Anywhere,  // among the options, each collected in its order (xrs-sim's plug-ins)
};

struct OptionsRead {
  OptionMistake mistake = OptionMistake::None;
  // "unknown option --x", "--x needs a value", or "--x VALUE: why" ("--x: why" when no value was
  // given).
  std::string message;
  // With Operands::Trailing: where they begin (the size of the arguments when there are none).
  size_t operands = 0;
  // With Operands::Anywhere: the operands, in their order.
  std::vector<std::string> collected;
};

// Reads `arguments` in order against `table`; stops at the first mistake or `last` option.
OptionsRead ReadOptions(const std::vector<std::string>& arguments,
                        const std::vector<OptionRule>& table, Operands operands = Operands::None);

// `rules` after --help and -h, which set `*help` and end the reading: a tool's usage wins over
// whatever follows them.
std::vector<OptionRule> WithHelp(bool* help, std::vector<OptionRule> rules);

// A program's arguments after its name.
std::vector<std::string> ArgumentsOf(int argc, char** argv);

}  // namespace kvtcommon
