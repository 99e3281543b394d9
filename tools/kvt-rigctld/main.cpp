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
#include <new>
#include <set>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "kvtbridge/protocol.h"
#include "platform/platform.h"
#include "tools/kvt-rigctld/kvt_link.h"
#include "tools/kvt-rigctld/rig_commands.h"

namespace {

constexpr uint32_t kPollMs = 200;         // how soon the listener sees a stop
constexpr uint32_t kStopGraceMs = 3000;   // sessions get this long to finish after a stop
constexpr uint32_t kKvtTimeoutMs = 1000;  // a KVTBridge silent for longer counts as gone
// At most this many clients at once; the next is closed as soon as it is accepted. Real use is a
// handful of Hamlib programs. Each session costs a thread with the platform layer's 256 KiB
// stack and two sockets (its client's, KVTBridge's): 256 sessions reserve 64 MiB, a thirty-second
// of the 2 GiB a 32-bit Windows process has, and take 512 descriptors, half of the 1,024 that a
// Linux process gets by default, so the bound is reached long before the address space or the
// descriptors run out.
constexpr int kMaxSessions = 256;

struct Options {
  uint16_t port = 4532;
  std::string listen;  // empty: 127.0.0.1, or every address with --allow
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
  std::vector<allowlist::Network> allow;  // empty: every client that reaches the port
  bool readOnly = false;
};

std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

// Sessions still running and their clients' sockets, so that a stop can wake each session out of
// its receive and wait for it before the program ends. A socket leaves the set before its session
// closes it, so a stop never touches a closed or reused handle.
std::mutex g_sessionsMutex;
std::condition_variable g_sessionsEnded;
int g_sessions = 0;
std::set<platform::SocketHandle> g_clients;

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-rigctld [--port PORT] [--listen ADDRESS] [--allow NETWORK[,NETWORK...]]\n"
      "                   [--read-only] [--kvt HOST:PORT]\n"
      "  --port PORT        rigctld port to listen on (default 4532)\n"
      "  --listen ADDRESS   local IPv4 address to listen on (default 127.0.0.1, or every\n"
      "                     address, 0.0.0.0, with --allow)\n"
      "  --allow NETWORK    admit only these clients, e.g. 192.168.1.0/24 or 192.168.1.20;\n"
      "                     repeatable; add 127.0.0.1 for programs on this computer\n"
      "  --read-only        answer reads, refuse every change to the receiver\n"
      "  --kvt HOST:PORT    KVTBridge to serve from (default 127.0.0.1:%u)\n"
      "\n"
      "It runs until Ctrl-C, SIGTERM or the close of its console window.\n"
      "exit status: 0 after a stop, 1 when it cannot listen (port in use), 2 for a bad option\n",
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

// False, with the reason in `error`, for an option or value that is wrong.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      Usage(stdout);
      std::exit(0);
    }
    if (option == "--read-only") {
      options->readOnly = true;
      continue;
    }
    if (option != "--port" && option != "--listen" && option != "--kvt" && option != "--allow") {
      *error = "unknown option " + option;
      return false;
    }
    if (i + 1 >= argc) {
      *error = option + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    if (option == "--port") {
      if (!ParsePort(value, &options->port)) {
        *error = "--port " + value + ": not a port number (1 to 65535)";
        return false;
      }
    } else if (option == "--listen") {
      options->listen = value;
    } else if (option == "--allow") {
      std::string why;
      if (!allowlist::ParseNetworks(value, &options->allow, &why)) {
        *error = "--allow " + value + ": " + why;
        return false;
      }
    } else {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 ||
          !ParsePort(value.substr(colon + 1), &options->kvtPort)) {
        *error = "--kvt " + value + ": expected HOST:PORT, PORT from 1 to 65535";
        return false;
      }
      options->kvtHost = value.substr(0, colon);
    }
  }
  if (options->listen.empty()) options->listen = options->allow.empty() ? "127.0.0.1" : "0.0.0.0";
  return true;
}

// A network none of whose addresses is a loopback one (127.0.0.0/8): its clients cannot reach a
// socket that listens on loopback.
bool OutsideLoopback(const allowlist::Network& network) {
  const allowlist::Network loopback{0x7F000000u, 8};
  const uint32_t common = network.prefix < 8 ? network.Mask() : loopback.Mask();
  return ((network.address ^ loopback.address) & common) != 0;
}

// True when `address` is one of this machine's: a socket can be bound to it.
bool IsLocalAddress(uint32_t address) {
  const platform::SocketHandle probe = platform::CreateTcpSocket();
  if (probe == platform::kInvalidSocket) return true;  // cannot tell: let the real bind say
  const bool local = platform::BindIPv4(probe, address, 0);
  platform::CloseSocket(probe);
  return local;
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
struct Session {
  platform::SocketHandle client;
  uint32_t kvtAddress;
  uint16_t kvtPort;
  bool readOnly;
};

// Waits in the receive itself, so an idle client costs nothing: a stop wakes it (StopSessions).
void Serve(const Session& session) {
  const platform::SocketHandle client = session.client;
  rigctld::KvtLink link(session.kvtAddress, session.kvtPort, kKvtTimeoutMs);
  std::string pending;
  bool discarding = false;  // inside a line that was too long, until its end
  bool open = true;
  while (open && !g_stop) {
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
      const rigctld::Response response = rigctld::HandleLine(line, link, session.readOnly);
      open = SendAll(client, response.text) && !response.close;
    }
    // A line still without its end that is already too long is dropped as it comes.
    if (pending.size() >= rigctld::kMaxLineBytes) {
      pending.clear();
      discarding = true;
    }
  }
}

// Takes a session's client out of the set and closes it; one session fewer.
void EndSession(platform::SocketHandle client) {
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    g_clients.erase(client);
  }
  platform::CloseSocket(client);
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  --g_sessions;
  g_sessionsEnded.notify_all();
}

uint32_t RunSession(void* argument) {
  const std::unique_ptr<Session> session(static_cast<Session*>(argument));
  Serve(*session);
  EndSession(session->client);
  return 0;
}

// Starts a session for `client`, or closes it when there are kMaxSessions already or no thread
// can be started: the sessions running go on, and so does the listener.
void StartSession(const Session& started) {
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    if (g_sessions >= kMaxSessions) {
      platform::CloseSocket(started.client);
      return;
    }
    ++g_sessions;
    g_clients.insert(started.client);
  }
  Session* session = new (std::nothrow) Session(started);
  if (session != nullptr && platform::StartDetachedThread(RunSession, session)) return;
  delete session;
  EndSession(started.client);
}

// Wakes every session out of its receive (or a send to a client that does not read); each then
// sees the stop, closes its client and ends.
void StopSessions() {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  for (const platform::SocketHandle client : g_clients) platform::InterruptSocket(client);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kvt-rigctld: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "kvt-rigctld: the network could not be started\n");
    return 1;
  }
  uint32_t listenAddress = 0, kvtAddress = 0;
  if (!platform::ResolveIPv4(options.listen, &listenAddress) || !IsLocalAddress(listenAddress)) {
    std::fprintf(stderr, "kvt-rigctld: --listen %s: not an IPv4 address of this machine\n",
                 options.listen.c_str());
    return 2;
  }
  // Only this computer reaches a loopback address: an allowed network outside it could never be
  // served, which is a mistake to name rather than a bridge that silently admits nobody.
  if ((listenAddress >> 24) == 127) {
    for (const allowlist::Network& network : options.allow) {
      if (!OutsideLoopback(network)) continue;
      std::fprintf(stderr,
                   "kvt-rigctld: --allow %s: cannot reach --listen %s, which only this computer "
                   "reaches (--listen 0.0.0.0 or an address of this computer on that network)\n",
                   network.Text().c_str(), options.listen.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (!platform::ResolveIPv4(options.kvtHost, &kvtAddress)) {
    std::fprintf(stderr, "kvt-rigctld: --kvt: cannot resolve %s\n", options.kvtHost.c_str());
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
  std::printf("kvt-rigctld: listening on %s:%u, KVTBridge at %s:%u%s%s%s\n", options.listen.c_str(),
              options.port, options.kvtHost.c_str(), options.kvtPort,
              options.allow.empty() ? "" : "; admitting ",
              allowlist::NetworksText(options.allow).c_str(),
              options.readOnly ? "; read-only" : "");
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
    uint32_t peer = 0;
    if (!options.allow.empty() &&
        (!platform::PeerIPv4(client, &peer) || !allowlist::AnyHolds(options.allow, peer))) {
      platform::CloseSocket(client);  // not admitted: closed at once, without a byte
      continue;
    }
    platform::SetNoDelay(client);
    StartSession(Session{client, kvtAddress, options.kvtPort, options.readOnly});
  }
  platform::CloseSocket(listening);
  StopSessions();
  // Each session ends at once, or within one KVTBridge timeout if it is waiting there.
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
