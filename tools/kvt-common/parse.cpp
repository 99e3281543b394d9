/*
 * Turns short texts into checked values, writing the result only once the whole text is accepted.
 * ParseDecimal checks the characters before it converts them; ParsePort narrows it to plain
 * digits, and ParseHostPort relies on ParsePort.
 */
#include "tools/kvt-common/parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kvtcommon {

bool ParseDecimal(const std::string& text, int64_t minimum, int64_t maximum, DecimalForm form,
                  int64_t* value) {
  if (text.empty() || (form.maxLength != 0 && text.size() > form.maxLength)) return false;
  size_t at = 0;
  if (form.leadingBlanks) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  const size_t number = at;
  const bool hasSign = at < text.size() && ((text[at] == '-' && form.signs != Signs::None) ||
                                            (text[at] == '+' && form.signs == Signs::Any));
  if (hasSign) ++at;
  // From here to the end there are only digits, so strtoll cannot stop early: "12 " and "+-5" both
  // end here.
  if (at == text.size() || text.find_first_not_of("0123456789", at) != std::string::npos)
    return false;
  // strtoll reports overflow through errno but never clears it; an old error would refuse a good
  // number.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str() + number, nullptr, 10);
  if (errno != 0 || parsed < minimum || parsed > maximum) return false;
  *value = parsed;
  return true;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  int64_t value;
  // The length counts leading zeros: "00080" is port 80, "000080" is refused.
  if (!ParseDecimal(text, 1, 65535, DecimalForm{false, Signs::None, 5}, &value)) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port) {
  // The last colon, so "::1:4532" gives host "::1" and port 4532.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || !ParsePort(text.substr(colon + 1), port))
    return false;
  *host = text.substr(0, colon);
  return true;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool ParseYesNo(const std::string& text, bool* value) {
  if (text == "yes" || text == "true" || text == "1") {
    *value = true;
  } else if (text == "no" || text == "false" || text == "0") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace kvtcommon
