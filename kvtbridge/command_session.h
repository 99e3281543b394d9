// The command session: one per accepted connection, on a thread of its own. It reads lines, answers
// the GET commands, HELP, ABOUT and QUIT itself and passes every other line to the SET commands.
// The protocol has no greeting, no prompt and no error replies.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kvtbridge {

class Socket;

// Thread routine. `connection` is a heap `Socket` that the session takes over: it is closed (once)
// and released when the session ends, whatever ends it. Returns 0.
uint32_t CommandSession(void* connection);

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

}  // namespace kvtbridge
