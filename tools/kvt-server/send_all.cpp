/*
 * Calls platform::Send until the whole text is out, since one call may take only part of it.
 */
#include "tools/kvt-server/send_all.h"

namespace kvtserver {

bool SendAll(platform::SocketHandle socket, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const int n = platform::Send(socket, text.data() + sent, static_cast<int>(text.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kvtserver
