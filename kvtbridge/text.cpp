/*
 * Small string helpers: upper-casing, trimming, number formatting and replacement. The trim
 * functions change the caller's string and return a reference to it, while ToUpperCopy leaves its
 * argument alone.
 */
#include "kvtbridge/text.h"

#include <sstream>

namespace kvtbridge {
namespace {

template <typename Number>
std::string Format(Number value, const char* variant) {
  std::ostringstream out;
  out << value;
  // `variant` names the overload that failed, for the exception's text.
  if (out.fail()) throw BadConversion(variant);
  return out.str();
}

}  // namespace

std::string ToUpperCopy(const std::string& text) {
  std::string copy(text);
  for (char& c : copy) {
    // Only ASCII letters change, whatever the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return copy;
}

std::string& TrimRight(std::string& text) {
  // CR and LF are not trimmed, so blanks before a line's LF stay.
  const size_t last = text.find_last_not_of(" \t");
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

std::string& TrimLeft(std::string& text) {
  // In a text of blanks alone the search gives npos, and erase then removes everything.
  text.erase(0, text.find_first_not_of(" \t"));
  return text;
}

std::string& Trim(std::string& text) { return TrimLeft(TrimRight(text)); }

std::string stringify(long value) { return Format(value, "stringify(long)"); }
std::string stringify(int value) { return Format(value, "stringify(int)"); }
std::string stringify(unsigned long value) { return Format(value, "stringify(DWORD)"); }

void ReplaceAll(std::string& text, std::string search, std::string replacement) {
  if (search.empty()) return;
  for (size_t at = text.find(search); at != std::string::npos; at = text.find(search)) {
    text.replace(at, search.size(), replacement);
  }
}

}  // namespace kvtbridge
