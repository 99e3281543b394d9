// The option-table loop: what each kind of rule takes, and one wording per kind of mistake.
#include "tools/kvt-common/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtcommon {
namespace {

// A table of one switch, one required value and one optional value that records what it took.
struct Recorder {
  // Entries read "name=value" in the order the rules ran, and the tests compare the whole list, so
  // a repeated, missing or reordered call shows up as a failure.
  std::vector<std::string> taken;
  // The rules hold a pointer to this Recorder, so it must stay alive and in place while
  // ReadOptions runs. The tests build the table inside the call and read taken afterwards.
  std::vector<OptionRule> Table() {
    auto record = [this](const char* name) {
      // The name is captured as a bare pointer, which holds because the names passed below are
      // string literals that live as long as the program.
      return [this, name](const std::string& value, std::string* why) {
        // "bad" is the one value these rules refuse. It is not recorded, and the reason becomes
        // the tail of the message: "--need" with "bad" gives "--need bad: not taken".
        if (value == "bad") {
          *why = "not taken";
          return false;
        }
        // A switch hands over an empty value and so records "switch=". An optional value that was
        // left out looks the same: "maybe=".
        taken.push_back(std::string(name) + "=" + value);
        return true;
      };
    };
    // The fourth field, set for --help alone, marks a rule that ends the reading once it is taken.
    // That is why "--help --unknown" gives no mistake.
    return {{"--switch", OptionValue::None, record("switch")},
            {"--need", OptionValue::Required, record("need")},
            {"--maybe", OptionValue::Optional, record("maybe")},
            {"--help", OptionValue::None, record("help"), true}};
  }
};

// The cases turn on who owns the next argument. After --need it is the value even when it is
// "--switch" or empty, while after --maybe a following "--switch" is read as an option of its own.
TEST(ReadOptionsTest, TakesEachKindOfValue) {
  // clang-format off
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> taken;
  } cases[] = {
      {{}, {}},
      {{"--switch"}, {"switch="}},
      {{"--need", "--switch"}, {"need=--switch"}},  // a required value is the next argument
      {{"--maybe", "x", "--switch"}, {"maybe=x", "switch="}},
      {{"--maybe", "--switch"}, {"maybe=", "switch="}},
      {{"--maybe"}, {"maybe="}},
      {{"--need", ""}, {"need="}},
      {{"--help", "--unknown"}, {"help="}},  // nothing after --help is read
  };
  // clang-format on
  for (const auto& c : cases) {
    // A fresh recorder for each case keeps one case's entries out of the next comparison.
    Recorder recorder;
    const OptionsRead read = ReadOptions(c.arguments, recorder.Table());
    EXPECT_EQ(OptionMistake::None, read.mistake) << read.message;
    EXPECT_EQ(c.taken, recorder.taken);
  }
}

// The last row holds two mistakes, a refused value and then an unknown option, and expects only
// the first, so the reading stops at the first mistake.
TEST(ReadOptionsTest, NamesEachMistakeInOneWording) {
  // clang-format off
  const struct {
    std::vector<std::string> arguments;
    OptionMistake mistake;
    const char* message;
  } cases[] = {
      {{"--bogus"}, OptionMistake::Unknown, "unknown option --bogus"},
      {{"need"}, OptionMistake::Unknown, "unknown option need"},
      {{"--switch", "--need"}, OptionMistake::MissingValue, "--need needs a value"},
      {{"--need", "bad"}, OptionMistake::BadValue, "--need bad: not taken"},
      {{"--maybe", "bad"}, OptionMistake::BadValue, "--maybe bad: not taken"},
      {{"--need", "bad", "--bogus"}, OptionMistake::BadValue, "--need bad: not taken"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Recorder recorder;
    const OptionsRead read = ReadOptions(c.arguments, recorder.Table());
    EXPECT_EQ(c.mistake, read.mistake) << c.message;
    EXPECT_EQ(c.message, read.message);
  }
}

TEST(ReadOptionsTest, AMistakeShowsTheValueGivenEvenAnEmptyOne) {
  // The rule ignores its value, so whatever stands before ": refused" in the messages comes from
  // ReadOptions and not from the rule.
  const auto refuse = [](const std::string&, std::string* why) {
    *why = "refused";
    return false;
  };
  const std::vector<OptionRule> table = {{"--need", OptionValue::Required, refuse},
                                         {"--maybe", OptionValue::Optional, refuse},
                                         {"--switch", OptionValue::None, refuse}};
  // An empty argument that was really given leaves its separating space before the colon. The two
  // calls below were given no value, so their messages have no such space.
  EXPECT_EQ("--need : refused", ReadOptions({"--need", ""}, table).message);
  EXPECT_EQ("--maybe: refused", ReadOptions({"--maybe"}, table).message);
  EXPECT_EQ("--switch: refused", ReadOptions({"--switch"}, table).message);
}

// The operands field is an index into the arguments. "--need -5 show --switch" gives 2, the place
// of "show", and the later --switch is not taken. With no operand it equals the number of
// arguments: 1 for a lone "--switch". A single "-" counts as an operand.
TEST(ReadOptionsTest, OperandsBeginAtTheFirstArgumentThatIsNoOption) {
  // clang-format off
  const struct {
    std::vector<std::string> arguments;
    size_t operands;
    std::vector<std::string> taken;
  } cases[] = {
      {{}, 0, {}},
      {{"--switch"}, 1, {"switch="}},
      {{"show"}, 0, {}},
      {{"--switch", "volume", "-5"}, 1, {"switch="}},
      {{"--need", "-5", "show", "--switch"}, 2, {"need=-5"}},  // a value is not an operand
      {{"-", "--switch"}, 0, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    Recorder recorder;
    const OptionsRead read = ReadOptions(c.arguments, recorder.Table(), Operands::Trailing);
    EXPECT_EQ(OptionMistake::None, read.mistake) << read.message;
    EXPECT_EQ(c.operands, read.operands);
    EXPECT_EQ(c.taken, recorder.taken);
  }
  Recorder recorder;
  // A dash followed by more text is taken as an option, so "-x" is a mistake here and not the
  // first operand.
  EXPECT_EQ("unknown option -x",
            ReadOptions({"-x", "show"}, recorder.Table(), Operands::Trailing).message);
}

// Unlike the trailing form, an operand does not end the options: "a.dll --switch b.dll" collects
// both names and still takes the switch. --maybe claims the argument after it, so of "e.dll f.dll"
// only "f.dll" is collected.
TEST(ReadOptionsTest, OperandsAnywhereAreCollectedAmongTheOptions) {
  // clang-format off
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> collected;
    std::vector<std::string> taken;
  } cases[] = {
      {{}, {}, {}},
      {{"a.dll"}, {"a.dll"}, {}},
      {{"a.dll", "--switch", "b.dll"}, {"a.dll", "b.dll"}, {"switch="}},
      {{"--need", "c.dll", "d.dll"}, {"d.dll"}, {"need=c.dll"}},  // a value is not an operand
      {{"-", "", "--maybe", "e.dll", "f.dll"}, {"-", "", "f.dll"}, {"maybe=e.dll"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    Recorder recorder;
    const OptionsRead read = ReadOptions(c.arguments, recorder.Table(), Operands::Anywhere);
    EXPECT_EQ(OptionMistake::None, read.mistake) << read.message;
    EXPECT_EQ(c.collected, read.collected);
    EXPECT_EQ(c.taken, recorder.taken);
  }
  Recorder recorder;
  // An operand in front does not hide a later mistake: reading goes on past "a.dll" and reports
  // "--bogus".
  const OptionsRead read =
      ReadOptions({"a.dll", "--bogus", "b.dll"}, recorder.Table(), Operands::Anywhere);
  EXPECT_EQ("unknown option --bogus", read.message);
  EXPECT_EQ("unknown option -x", ReadOptions({"-x"}, recorder.Table(), Operands::Anywhere).message);
}

TEST(WithHelpTest, EitherSpellingSetsTheFlagAndEndsTheReading) {
  for (const char* help : {"--help", "-h"}) {
    Recorder recorder;
    bool asked = false;
    // "--bogus" after the help option must go unread. The recorder's table has a --help rule too,
    // yet "help=" is not expected in taken, so the rule from WithHelp has to win over it.
    const OptionsRead read =
        ReadOptions({"--switch", help, "--bogus"}, WithHelp(&asked, recorder.Table()));
    EXPECT_EQ(OptionMistake::None, read.mistake) << help;
    EXPECT_TRUE(asked) << help;
    EXPECT_EQ(std::vector<std::string>{"switch="}, recorder.taken) << help;
  }
  Recorder recorder;
  bool asked = false;
  // Order decides: a mistake before --help is reported and the flag stays false, because the
  // reading never gets as far as the help option.
  EXPECT_EQ("unknown option --bogus",
            ReadOptions({"--bogus", "--help"}, WithHelp(&asked, recorder.Table())).message);
  EXPECT_FALSE(asked);
}

TEST(ArgumentsOfTest, LeavesOutTheProgramName) {
  // The arguments are writable arrays because argv holds char*, to which a string literal does not
  // convert.
  char program[] = "tool", first[] = "--port", second[] = "7";
  char* argv[] = {program, first, second};
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ((std::vector<std::string>{"--port", "7"}), ArgumentsOf(3, argv));
}

}  // namespace
}  // namespace kvtcommon
