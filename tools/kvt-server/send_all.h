// Writing a whole reply to a client's socket.
#pragma once

#include <string>

#include "platform/network.h"

namespace kvtserver {

// Sends all of `text`; false once the client is gone (or a send timed out).
bool SendAll(platform::SocketHandle socket, const std::string& text);

}  // namespace kvtserver
