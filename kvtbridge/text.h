// Text helpers that the sessions, the SET commands and the help text share: the normalisation of a
// received line, the number formatting of the replies, and replacement within a text.
#pragma once

#include <stdexcept>
#include <string>

namespace kvtbridge {

// Normalisation of a received line: an upper-case copy (a to z only) ...
std::string ToUpperCopy(const std::string& text);
// ... trimmed of spaces and tabs, and of nothing else, so a line keeps its LF (and CR).
std::string& TrimRight(std::string& text);
std::string& TrimLeft(std::string& text);
std::string& Trim(std::string& text);

// Number formatting of the replies; throws BadConversion when the number cannot be written.
class BadConversion : public std::runtime_error {
 public:
  explicit BadConversion(const std::string& message) : std::runtime_error(message) {}
};
std::string stringify(long value);
std::string stringify(int value);
std::string stringify(unsigned long value);  // a DWORD

// Replaces every occurrence of `search` in `text`, searching again from the start after each one.
// A replacement that brings `search` back would never end, so callers pass ones that cannot.
void ReplaceAll(std::string& text, std::string search, std::string replacement);

}  // namespace kvtbridge
