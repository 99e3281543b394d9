// kvt-rigctld: a rigctld-style server in front of KVTBridge, so that every program that steers a
// radio through Hamlib's "NET rigctl" rig can follow and steer the receiver.
#include <cstdio>
#include <string>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-rigctld/rig_session.h"
#include "tools/kvt-server/session_server.h"

namespace {

// The caller picks the stream: stdout for requested help, stderr after a mistake. The shared
// options are printed between the two halves so that they continue this program's own option list.
void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-rigctld [--port PORT] [--listen ADDRESS] [--allow NETWORK[,NETWORK...]]\n"
      "                   [--read-only] [--kvt HOST:PORT]\n"
      "  --port PORT        rigctld port to listen on (default 4532)\n");
  kvtserver::PrintSharedOptions(to);
  std::fprintf(
      to,
      "\n"
      "It runs until Ctrl-C, SIGTERM or the close of its console window.\n"
      "exit status: 0 after a stop, 1 when it cannot listen (port in use), 2 for a bad option\n");
}

}  // namespace

int main(int argc, char** argv) {
  kvtserver::Options options;
  // Set before parsing, so that this port stands unless an option replaces it.
  options.port = 4532;
  std::string error;
  switch (kvtserver::ParseOptions(argc, argv, {}, &options, &error)) {
    case kvtserver::Parsed::Serve: break;
    case kvtserver::Parsed::Help: Usage(stdout); return 0;
    case kvtserver::Parsed::Mistake:
      std::fprintf(stderr, "kvt-rigctld: %s\n", error.c_str());
      Usage(stderr);
      return 2;
  }
  kvtserver::SessionServer server("kvt-rigctld", Usage, options, kvtrigctld::kLimits);
  // A nonzero status becomes the exit status here, before the feed is made; zero carries on.
  if (const int status = server.Open()) return status;
  kvtclient::ReceiverFeed feed(kvtclient::BridgeFeedOptions(server.KvtAddress(), options.kvtPort,
                                                            kvtrigctld::kKvtTimeoutMs,
                                                            kvtrigctld::kKvtConnectBudgetMs));
  feed.Start();
  // Sessions share the one feed by reference, so it is stopped only when Run returns true; after
  // false it is left running and Finish is told.
  const bool ended = server.Run([&](platform::SocketHandle client) {
    // Stopping is passed as a callable, not a value, so a session can notice a stop that begins
    // while it serves.
    kvtrigctld::ServeClient(client, feed, options.readOnly, [&] { return server.Stopping(); });
  });
  if (ended) feed.Stop();
  return server.Finish(ended);
}
