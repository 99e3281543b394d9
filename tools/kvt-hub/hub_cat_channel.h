// The CAT bridge's adapter between a client's connection and the session server's status: a
// channel that tells the server each client's latest whole command as it reads it.
#pragma once

#include <string>

#include "platform/network.h"
#include "tools/kvt-cat/cat_server.h"
#include "tools/kvt-server/session_server.h"

namespace kvthub {

// The last whole command (up to its ';') in what a CAT client sent; empty when there is none.
std::string LastCatCommand(const char* bytes, int length);

// A CAT client's connection that tells its server the latest command, for the status. Used on the
// client's own thread only.
class NotedChannel : public kvtcat::SocketChannel {
 public:
  NotedChannel(platform::SocketHandle socket, kvtserver::SessionServer& server)
      : SocketChannel(socket), socket_(socket), server_(server) {}
  int Read(char* buffer, int length) override;

 private:
  platform::SocketHandle socket_;
  kvtserver::SessionServer& server_;
};

}  // namespace kvthub
