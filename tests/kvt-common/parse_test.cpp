// The shared readers: every form of decimal number that a tool uses, at its edges.
#include "tools/kvt-common/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kvtcommon {
namespace {

// A minus may lead but a plus may not: "-42" is taken and "+42" refused. A second sign, or a sign
// with no digit after it, is refused as well.
constexpr DecimalForm kMinus{false, Signs::MinusOnly, 12};
// The last number bounds the length of the text, not its value. "12345" has five digits and is
// taken; "012345" has six and is refused, though leading zeros as such are allowed ("0042" reads
// as 42).
constexpr DecimalForm kShortDigits{false, Signs::None, 5};

TEST(ParseDecimalTest, EachFormTakesWhatItSays) {
  // clang-format off
  const struct {
    const char* text;
    DecimalForm form;
    bool taken;
    int64_t value;
  } cases[] = {
      {"42", kDigits, true, 42},
      {"0042", kDigits, true, 42},
      {"+42", kDigits, false, 0},
      {"-42", kDigits, false, 0},
      {" 42", kDigits, false, 0},
      {"42 ", kDigits, false, 0},
      {"", kDigits, false, 0},
      {"4x2", kDigits, false, 0},
      {"12345", kShortDigits, true, 12345},
      {"012345", kShortDigits, false, 0},  // too long, though its value is in range
      {"-42", kMinus, true, -42},
      {"+42", kMinus, false, 0},
      {"-", kMinus, false, 0},
      {"--4", kMinus, false, 0},
      {" \t-42", kCNumber, true, -42},
      {"+42", kCNumber, true, 42},
      {" ", kCNumber, false, 0},
      {" +", kCNumber, false, 0},
      {"+-4", kCNumber, false, 0},
      {"- 4", kCNumber, false, 0},
      {"42 ", kCNumber, false, 0},
      {"9223372036854775807", kCNumber, true, INT64_MAX},
      {"-9223372036854775808", kCNumber, true, INT64_MIN},
      {"9223372036854775808", kCNumber, false, 0},  // beyond 64 bits
      {"99999999999999999999999", kDigits, false, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Refused rows expect 0, the starting value, so the second check also catches a refusal that
    // leaves a partial number behind, such as the 4 of "4x2".
    int64_t value = 0;
    // The range is all of int64_t, so a refusal here comes from the form or from a number that
    // does not fit 64 bits, not from a narrower limit.
    EXPECT_EQ(c.taken, ParseDecimal(c.text, INT64_MIN, INT64_MAX, c.form, &value)) << c.text;
    EXPECT_EQ(c.value, value) << c.text;
  }
}

TEST(ParseDecimalTest, TheRangeIsInclusiveAndAMissLeavesTheValue) {
  int64_t value = 7;
  EXPECT_TRUE(ParseDecimal("10", 10, 20, kDigits, &value));
  EXPECT_EQ(10, value);
  EXPECT_TRUE(ParseDecimal("20", 10, 20, kDigits, &value));
  EXPECT_EQ(20, value);
  // 7 is neither one of the numbers tried below nor a bound of either range, so storing or
  // clamping a refused number would show in the last check.
  value = 7;
  EXPECT_FALSE(ParseDecimal("9", 10, 20, kDigits, &value));
  EXPECT_FALSE(ParseDecimal("21", 10, 20, kDigits, &value));
  // This call needs a form that accepts a minus. With kDigits the sign alone would cause the
  // refusal and the lower bound would go untested.
  EXPECT_FALSE(ParseDecimal("-5", -4, 4, kCNumber, &value));
  EXPECT_EQ(7, value);
}

// 65536 is one more than uint16_t holds and would wrap to 0 if it were narrowed before the range
// check. Five characters are the limit: "04532" is port 4532, while "004532" is refused although
// its value is in range.
TEST(ParsePortTest, OneTo65535InDigits) {
  // clang-format off
  const struct {
    const char* text;
    bool taken;
    uint16_t port;
  } cases[] = {
      {"1", true, 1},
      {"65535", true, 65535},
      {"04532", true, 4532},
      {"0", false, 0},
      {"65536", false, 0},
      {"004532", false, 0},
      {"+4532", false, 0},
      {" 4532", false, 0},
      {"", false, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    uint16_t port = 0;
    EXPECT_EQ(c.taken, ParsePort(c.text, &port)) << c.text;
    EXPECT_EQ(c.port, port) << c.text;
  }
}

// Taking the last colon leaves earlier ones in the host: "a:b:7" gives "a:b" and 7. An empty host,
// a missing colon and an empty port are each refused.
TEST(ParseHostPortTest, SplitsAtTheLastColon) {
  // clang-format off
  const struct {
    const char* text;
    bool taken;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:4533", true, "127.0.0.1", 4533},
      {"radio.lan:4532", true, "radio.lan", 4532},
      {"a:b:7", true, "a:b", 7},
      {":4532", false, "", 0},
      {"radio.lan", false, "", 0},
      {"radio.lan:", false, "", 0},
      {"radio.lan:70000", false, "", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(c.taken, ParseHostPort(c.text, &host, &port)) << c.text;
    // The host is checked on refusals too and must still be empty. For "radio.lan:70000" the host
    // part is fine but the port is not, so the host may be stored only after both parts have
    // passed.
    EXPECT_EQ(c.host, host) << c.text;
    // After a refusal the port's content is left open; callers may rely on it only when the call
    // returned true.
    if (c.taken) {
      EXPECT_EQ(c.port, port) << c.text;
    }
  }
}

TEST(TrimTest, BlanksTabsAndCarriageReturnsAtTheEnds) {
  // Only the ends are trimmed, in any mix of the three characters; the blank between a and b
  // stays.
  EXPECT_EQ("a b", Trim(" \t a b\r"));
  EXPECT_EQ("", Trim(" \t\r "));
  EXPECT_EQ("", Trim(""));
  EXPECT_EQ("x\n", Trim("x\n"));  // line feeds are the line's end, not blanks
}

// The match is exact: a capital letter or a leading blank is refused, so a caller that wants to
// allow blanks has to trim first.
TEST(ParseYesNoTest, ThreeSpellingsEachAndNothingElse) {
  // clang-format off
  const struct {
    const char* text;
    bool taken;
    bool value;
  } cases[] = {
      {"yes", true, true},
      {"true", true, true},
      {"1", true, true},
      {"no", true, false},
      {"false", true, false},
      {"0", true, false},
      {"Yes", false, false},
      {" yes", false, false},
      {"", false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    bool value = false;
    // The return value is what tells a "no" from a refusal, since value is false after both.
    EXPECT_EQ(c.taken, ParseYesNo(c.text, &value)) << c.text;
    EXPECT_EQ(c.value, value) << c.text;
  }
}

}  // namespace
}  // namespace kvtcommon
