/*
 * Reads a CAT client's bytes unchanged while noting the last complete command of each read.
 */
#include "tools/kvt-hub/hub_cat_channel.h"

namespace kvthub {

std::string LastCatCommand(const char* bytes, int length) {
  const std::string text(bytes, static_cast<size_t>(length));
  const size_t end = text.rfind(';');
  if (end == std::string::npos) return std::string();
  // In "IF;FA;M" end is 5 and start 2, giving "FA;"; a lone ";" finds itself, so the text starts
  // at 0.
  const size_t start = text.rfind(';', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos || start == end ? 0 : start + 1,
                     end + 1 - (start == std::string::npos || start == end ? 0 : start + 1));
}

int NotedChannel::Read(char* buffer, int length) {
  const int n = SocketChannel::Read(buffer, length);
  if (n > 0) {
    const std::string command = LastCatCommand(buffer, n);
    if (!command.empty()) server_.NoteCommand(socket_, command);
  }
  return n;
}

}  // namespace kvthub
