// kvt-rigctld: a rigctld-style server in front of KVTBridge, so that every program that steers a
// radio through Hamlib's "NET rigctl" rig can follow and steer the receiver.
#include <cstdio>
#include <string>

#include "kvtbridge/protocol.h"
#include "platform/platform.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-rigctld/rig_commands.h"
#include "tools/kvt-server/session_server.h"

namespace {

constexpr uint32_t kKvtTimeoutMs = 1000;  // a KVTBridge silent for longer counts as gone
// A new connection to KVTBridge may take this long, its attempts made again while it lasts: inside
// the 6 s that \dump_state tells Hamlib clients to wait.
constexpr uint32_t kKvtConnectBudgetMs = 4000;
// At most this many clients at once; the next is closed as soon as it is accepted. Real use is a
// handful of Hamlib programs. Each session costs a thread with the platform layer's 256 KiB
// stack and its client's socket (KVTBridge's connection is the feed's, one for all): 256 sessions
// reserve 64 MiB, a thirty-second of the 2 GiB a 32-bit Windows process has, and take a quarter of
// the 1,024 descriptors that a Linux process gets by default, so the bound is reached long before
// the address space or the descriptors run out. Sessions get 3 s to finish after a stop.
constexpr kvtserver::Limits kLimits{256, 0, 3000};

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

// One client: its lines in order, each answered before the next is read. Waits in the receive
// itself, so an idle client costs nothing: a stop wakes it.
void Serve(platform::SocketHandle client, kvtclient::Receiver& receiver, bool readOnly) {
  std::string pending;
  bool discarding = false;  // inside a line that was too long, until its end
  bool open = true;
  while (open && !kvtserver::Stopping()) {
    char buffer[1024];
    const int n = platform::Recv(client, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while (open && (end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (discarding) {
        discarding = false;
        open = kvtserver::SendAll(client, rigctld::OverlongLineResponse());
        continue;
      }
      if (line.size() + 1 > rigctld::kMaxLineBytes) {
        open = kvtserver::SendAll(client, rigctld::OverlongLineResponse());
        continue;
      }
      const rigctld::Response response = rigctld::HandleLine(line, receiver, readOnly);
      open = kvtserver::SendAll(client, response.text) && !response.close;
    }
    // A line still without its end that is already too long is dropped as it comes.
    if (pending.size() >= rigctld::kMaxLineBytes) {
      pending.clear();
      discarding = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kvtserver::Options options;
  options.port = 4532;
  std::string error;
  if (!kvtserver::ParseOptions(argc, argv, Usage, {}, &options, &error)) {
    std::fprintf(stderr, "kvt-rigctld: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  kvtserver::SessionServer server("kvt-rigctld", Usage, options, kLimits);
  if (const int status = server.Open()) return status;
  kvtclient::ReceiverFeed feed(kvtclient::BridgeFeedOptions(server.KvtAddress(), options.kvtPort,
                                                            kKvtTimeoutMs, kKvtConnectBudgetMs));
  feed.Start();
  const bool ended =
      server.Run([&](platform::SocketHandle client) { Serve(client, feed, options.readOnly); });
  if (ended) feed.Stop();
  return server.Finish(ended);
}
