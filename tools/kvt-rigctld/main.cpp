// kvt-rigctld: a rigctld-style server in front of KVTBridge, so that every program that steers a
// radio through Hamlib's "NET rigctl" rig can follow and steer the receiver.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kvtbridge/protocol.h"
#include "platform/platform.h"
#include "tools/kvt-rigctld/kvt_link.h"
#include "tools/kvt-rigctld/rig_commands.h"

namespace {

constexpr uint32_t kPollMs = 200;         // how soon sessions and the listener see a stop
constexpr uint32_t kStopGraceMs = 3000;   // sessions get this long to finish after a stop
constexpr uint32_t kKvtTimeoutMs = 1000;  // a KVTBridge silent for longer counts as gone

struct Options {
  uint16_t port = 4532;
  std::string listen = "127.0.0.1";
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
};

std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

// Sessions still running, so that a stop waits for them before the program ends.
std::mutex g_sessionsMutex;
std::condition_variable g_sessionsEnded;
int g_sessions = 0;

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: kvt-rigctld [--port PORT] [--listen ADDRESS] [--kvt HOST:PORT]\n"
               "  --port PORT        rigctld port to listen on (default 4532)\n"
               "  --listen ADDRESS   local IPv4 address to listen on (default 127.0.0.1)\n"
               "  --kvt HOST:PORT    KVTBridge to serve from (default 127.0.0.1:%u)\n",
               static_cast<unsigned>(kvtbridge::kPort));
}

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      Usage(stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (option == "--port") {
      if (!ParsePort(value, &options->port)) return false;
    } else if (option == "--listen") {
      options->listen = value;
    } else if (option == "--kvt") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) return false;
      options->kvtHost = value.substr(0, colon);
      if (!ParsePort(value.substr(colon + 1), &options->kvtPort)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool SendAll(platform::SocketHandle socket, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    int n = platform::Send(socket, text.data() + sent, static_cast<int>(text.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One client: its lines in order, each answered before the next is read.
void Serve(platform::SocketHandle client, uint32_t kvtAddress, uint16_t kvtPort) {
  rigctld::KvtLink link(kvtAddress, kvtPort, kKvtTimeoutMs);
  std::string pending;
  bool discarding = false;  // inside a line that was too long, until its end
  bool open = true;
  while (open && !g_stop) {
    const int ready = platform::WaitReadable(client, kPollMs);
    if (ready < 0) break;
    if (ready == 0) continue;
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
        open = SendAll(client, rigctld::OverlongLineResponse());
        continue;
      }
      if (line.size() + 1 > rigctld::kMaxLineBytes) {
        open = SendAll(client, rigctld::OverlongLineResponse());
        continue;
      }
      const rigctld::Response response = rigctld::HandleLine(line, link);
      open = SendAll(client, response.text) && !response.close;
    }
    // A line still without its end that is already too long is dropped as it comes.
    if (pending.size() >= rigctld::kMaxLineBytes) {
      pending.clear();
      discarding = true;
    }
  }
  platform::CloseSocket(client);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "kvt-rigctld: the network could not be started\n");
    return 1;
  }
  uint32_t listenAddress = 0, kvtAddress = 0;
  if (!platform::ResolveIPv4(options.listen, &listenAddress)) {
    std::fprintf(stderr, "kvt-rigctld: %s is no local IPv4 address\n", options.listen.c_str());
    return 2;
  }
  if (!platform::ResolveIPv4(options.kvtHost, &kvtAddress)) {
    std::fprintf(stderr, "kvt-rigctld: cannot resolve %s\n", options.kvtHost.c_str());
    return 2;
  }
  const platform::SocketHandle listening = platform::CreateTcpSocket();
  if (listening == platform::kInvalidSocket ||
      !platform::BindIPv4(listening, listenAddress, options.port) ||
      !platform::Listen(listening, 16)) {
    std::fprintf(stderr, "kvt-rigctld: cannot listen on %s:%u (is the port in use?)\n",
                 options.listen.c_str(), options.port);
    return 1;
  }
  platform::SetStopHandler(OnStop, kStopGraceMs + 1000);
  std::printf("kvt-rigctld: listening on %s:%u, KVTBridge at %s:%u\n", options.listen.c_str(),
              options.port, options.kvtHost.c_str(), options.kvtPort);
  std::fflush(stdout);

  while (!g_stop) {
    const int ready = platform::WaitReadable(listening, kPollMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    const platform::SocketHandle client = platform::Accept(listening);
    if (client == platform::kInvalidSocket) {
      platform::SleepMs(50);  // out of descriptors, say: do not spin until one is free
      continue;
    }
    platform::SetNoDelay(client);
    {
      std::lock_guard<std::mutex> lock(g_sessionsMutex);
      ++g_sessions;
    }
    const uint16_t kvtPort = options.kvtPort;
    std::thread([client, kvtAddress, kvtPort] {
      Serve(client, kvtAddress, kvtPort);
      std::lock_guard<std::mutex> lock(g_sessionsMutex);
      --g_sessions;
      g_sessionsEnded.notify_all();
    }).detach();
  }
  platform::CloseSocket(listening);
  // Each session sees the stop within one poll, or one KVTBridge timeout if it is waiting there.
  bool ended;
  {
    std::unique_lock<std::mutex> lock(g_sessionsMutex);
    ended = g_sessionsEnded.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                                     [] { return g_sessions == 0; });
  }
  std::printf("kvt-rigctld: stopped\n");
  std::fflush(stdout);
  platform::StopHandled();
  if (!ended) std::_Exit(0);  // a session stuck in the system: do not wait on it any longer
  platform::NetCleanup();
  return 0;
}
