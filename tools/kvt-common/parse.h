// Readers of the small values the tools take from command lines, settings files and replies:
// decimal numbers, ports, HOST:PORT, trimmed text and yes/no. Each returns false, and leaves its
// output alone, for text it does not take; none prints or ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtcommon {

enum class Signs { None, MinusOnly, Any };

// What a decimal number may carry besides its digits. Every form wants at least one digit and
// nothing after the last; white space after the number is never taken.
struct DecimalForm {
  bool leadingBlanks;  // white space before the number, as the C library's readers skip it
  Signs signs;
  size_t maxLength;  // of the whole text, blanks and sign included; 0: no bound but the range's
};

// Digits only, as ports, counts and sizes are written.
constexpr DecimalForm kDigits{false, Signs::None, 0};
// What the C library reads when nothing may follow the number: blanks before it and either sign.
constexpr DecimalForm kCNumber{true, Signs::Any, 0};
// The same in at most 20 characters: KVTBridge's number replies as the feed and kvt-web read
// them, and kvt-follow's and kvt-web's whole-number values.
constexpr DecimalForm kWhole{true, Signs::Any, 20};

// A decimal number of `form` from `minimum` to `maximum`.
bool ParseDecimal(const std::string& text, int64_t minimum, int64_t maximum, DecimalForm form,
                  int64_t* value);

// A port number, 1 to 65535, in at most five digits.
bool ParsePort(const std::string& text, uint16_t* port);
// "HOST:PORT", split at the last colon; the host is not empty and is not checked further.
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port);

// `text` without the blanks, tabs and carriage returns at either end.
std::string Trim(const std::string& text);
// "yes", "true" or "1"; "no", "false" or "0".
bool ParseYesNo(const std::string& text, bool* value);

}  // namespace kvtcommon
