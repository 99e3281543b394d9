// kvt-cat: the receiver as a Kenwood CAT radio (a TS-2000), in front of KVTBridge, for every
// program that steers a radio by Kenwood's commands: loggers, contest programs, OmniRig and
// Hamlib's Kenwood back ends. Served over TCP and, on POSIX, on a pseudo-terminal that such
// programs open as their serial port.
#include <algorithm>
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
#include "tools/kvt-cat/cat_commands.h"
#include "tools/kvt-cat/kvt_link.h"

namespace {

// Next to KVTBridge's own port, so that the two are easy to remember and to open together in a
// firewall, and clear of Hamlib's rigctld and rotctld ports (4532, 4533), so that kvt-cat runs
// beside kvt-rigctld or rigctld.
constexpr uint16_t kDefaultPort = kvtbridge::kPort + 1;
constexpr uint32_t kPollMs = 200;        // how soon a session sees a stop
constexpr uint32_t kStopGraceMs = 3000;  // sessions get this long to finish after a stop
// A client that takes none of its answers for this long is dropped, so that it holds no thread
// for good; a pseudo-terminal that nobody reads loses what it was not taken instead.
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kPtyWriteTimeoutMs = 1000;
// At most this many TCP clients at once; the next is closed as soon as it is accepted. Real use is
// a handful of programs. Each session costs a thread with the platform layer's 256 KiB stack and
// two sockets (its client's, KVTBridge's): 256 sessions reserve 64 MiB of a 32-bit process's 2 GiB
// and take 512 descriptors of the 1,024 a Linux process gets by default.
constexpr int kMaxSessions = 256;

struct Options {
  uint16_t port = kDefaultPort;
  std::string listen;  // empty: 127.0.0.1, or every address with --allow
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
  std::vector<allowlist::Network> allow;  // empty: every client that reaches the port
  bool readOnly = false;
  std::string pty;  // empty: none
};

std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

// Sessions still running and their clients' sockets, so that a stop can wake each session out of
// a send to a client that does not read and wait for it before the program ends. A socket leaves
// the set before its session closes it, so a stop never touches a closed or reused handle.
std::mutex g_sessionsMutex;
std::condition_variable g_sessionsEnded;
int g_sessions = 0;
std::set<platform::SocketHandle> g_clients;

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-cat [--port PORT] [--listen ADDRESS] [--allow NETWORK[,NETWORK...]]\n"
      "               [--read-only] [--kvt HOST:PORT] [--pty PATH]\n"
      "  --port PORT        TCP port for Kenwood CAT clients (default %u: next to KVTBridge's\n"
      "                     %u, clear of rigctld's 4532)\n"
      "  --listen ADDRESS   local IPv4 address to listen on (default 127.0.0.1, or every\n"
      "                     address, 0.0.0.0, with --allow)\n"
      "  --allow NETWORK    admit only these clients, e.g. 192.168.1.0/24 or 192.168.1.20;\n"
      "                     repeatable; add 127.0.0.1 for programs on this computer\n"
      "  --read-only        answer reads, refuse every change to the receiver\n"
      "  --kvt HOST:PORT    KVTBridge to serve from (default 127.0.0.1:%u)\n"
      "  --pty PATH         also serve a pseudo-terminal that programs open as the serial\n"
      "                     port PATH (Linux and other POSIX systems)\n",
      static_cast<unsigned>(kDefaultPort), static_cast<unsigned>(kvtbridge::kPort),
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
    static const char* const kWithValue[] = {"--port", "--listen", "--kvt", "--allow", "--pty"};
    if (std::none_of(std::begin(kWithValue), std::end(kWithValue),
                     [&](const char* known) { return option == known; })) {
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
    } else if (option == "--pty") {
      if (value.empty()) {
        *error = "--pty needs a path";
        return false;
      }
      options->pty = value;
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

// The byte stream a CAT client is on: a TCP connection or the pseudo-terminal.
class Channel {
 public:
  virtual ~Channel() = default;
  // Bytes read (waiting up to `waitMs` for them), 0 when none came, -1 once the client is gone.
  virtual int Read(char* buffer, int length, uint32_t waitMs) = 0;
  // False once the client is gone.
  virtual bool Write(const std::string& text) = 0;
};

class SocketChannel : public Channel {
 public:
  explicit SocketChannel(platform::SocketHandle socket) : socket_(socket) {}
  int Read(char* buffer, int length, uint32_t waitMs) override {
    const int ready = platform::WaitReadable(socket_, waitMs);
    if (ready <= 0) return ready;
    const int n = platform::Recv(socket_, buffer, length);
    return n > 0 ? n : -1;
  }
  bool Write(const std::string& text) override {
    size_t sent = 0;
    while (sent < text.size()) {
      const int n =
          platform::Send(socket_, text.data() + sent, static_cast<int>(text.size() - sent));
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  platform::SocketHandle socket_;
};

class PtyChannel : public Channel {
 public:
  explicit PtyChannel(platform::Pty& pty) : pty_(pty) {}
  int Read(char* buffer, int length, uint32_t waitMs) override {
    return platform::ReadPty(pty_, buffer, length, waitMs);
  }
  // Programs come and go on a terminal: what none of them takes is dropped, and serving goes on.
  bool Write(const std::string& text) override {
    platform::WritePty(pty_, text.data(), static_cast<int>(text.size()), kPtyWriteTimeoutMs);
    return true;
  }

 private:
  platform::Pty& pty_;
};

// Serves one client until it goes or the program stops: its commands in order, each answered
// before the next is read, and with auto-information on what changes at the receiver.
void Converse(Channel& channel, uint32_t kvtAddress, uint16_t kvtPort, bool readOnly) {
  kvtcat::KvtLink link(kvtAddress, kvtPort);
  kvtcat::CatSession session(link, readOnly);
  uint64_t nextReport = 0;
  while (!g_stop) {
    uint32_t waitMs = kPollMs;
    if (session.AutoInformationOn()) {
      uint64_t now = link.NowMs();
      if (now >= nextReport) {
        if (!channel.Write(session.AutoInformation())) return;
        now = link.NowMs();
        nextReport = now + kvtcat::kAutoInformationPollMs;
      }
      waitMs = static_cast<uint32_t>(std::min<uint64_t>(waitMs, nextReport - now));
    }
    char buffer[1024];
    const int n = channel.Read(buffer, sizeof buffer, waitMs);
    if (n < 0) return;
    if (n > 0 && !channel.Write(session.Feed(buffer, static_cast<size_t>(n)))) return;
  }
}

struct Session {
  platform::SocketHandle client;
  uint32_t kvtAddress;
  uint16_t kvtPort;
  bool readOnly;
};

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
  SocketChannel channel(session->client);
  Converse(channel, session->kvtAddress, session->kvtPort, session->readOnly);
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

// Wakes every session out of a send to a client that does not read; each then sees the stop,
// closes its client and ends.
void StopSessions() {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  for (const platform::SocketHandle client : g_clients) platform::InterruptSocket(client);
}

struct PtyService {
  platform::Pty pty;
  uint32_t kvtAddress;
  uint16_t kvtPort;
  bool readOnly;
};

uint32_t RunPty(void* argument) {
  PtyService& service = *static_cast<PtyService*>(argument);
  PtyChannel channel(service.pty);
  Converse(channel, service.kvtAddress, service.kvtPort, service.readOnly);
  if (!g_stop)
    std::fprintf(stderr, "kvt-cat: the pseudo-terminal failed; it is no longer served\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kvt-cat: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  if (!options.pty.empty() && !platform::PtySupported()) {
    std::fprintf(stderr, "kvt-cat: --pty %s: ", options.pty.c_str());
    platform::Pty none;
    platform::OpenPty(options.pty, &none, &error);
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "kvt-cat: the network could not be started\n");
    return 1;
  }
  uint32_t listenAddress = 0, kvtAddress = 0;
  if (!platform::ResolveIPv4(options.listen, &listenAddress) || !IsLocalAddress(listenAddress)) {
    std::fprintf(stderr, "kvt-cat: --listen %s: not an IPv4 address of this machine\n",
                 options.listen.c_str());
    return 2;
  }
  // Only this computer reaches a loopback address: an allowed network outside it could never be
  // served, which is a mistake to name rather than a bridge that silently admits nobody.
  if ((listenAddress >> 24) == 127) {
    for (const allowlist::Network& network : options.allow) {
      if (!OutsideLoopback(network)) continue;
      std::fprintf(stderr,
                   "kvt-cat: --allow %s: cannot reach --listen %s, which only this computer "
                   "reaches (--listen 0.0.0.0 or an address of this computer on that network)\n",
                   network.Text().c_str(), options.listen.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (!platform::ResolveIPv4(options.kvtHost, &kvtAddress)) {
    std::fprintf(stderr, "kvt-cat: --kvt: cannot resolve %s\n", options.kvtHost.c_str());
    return 2;
  }
  const platform::SocketHandle listening = platform::CreateTcpSocket();
  if (listening == platform::kInvalidSocket ||
      !platform::BindIPv4(listening, listenAddress, options.port) ||
      !platform::Listen(listening, 16)) {
    std::fprintf(stderr, "kvt-cat: cannot listen on %s:%u (is the port in use?)\n",
                 options.listen.c_str(), options.port);
    return 1;
  }
  PtyService ptyService{platform::Pty(), kvtAddress, options.kvtPort, options.readOnly};
  platform::ThreadHandle ptyThread = 0;
  if (!options.pty.empty()) {
    if (!platform::OpenPty(options.pty, &ptyService.pty, &error)) {
      std::fprintf(stderr, "kvt-cat: --pty %s: %s\n", options.pty.c_str(), error.c_str());
      platform::CloseSocket(listening);
      return 1;
    }
    ptyThread = platform::StartThread(RunPty, &ptyService);
    if (ptyThread == 0) {
      std::fprintf(stderr, "kvt-cat: --pty %s: no thread to serve it\n", options.pty.c_str());
      platform::ClosePty(ptyService.pty);
      platform::CloseSocket(listening);
      return 1;
    }
    std::printf("kvt-cat: serial port %s (%s)\n", options.pty.c_str(),
                ptyService.pty.device.c_str());
  }
  platform::SetStopHandler(OnStop, kStopGraceMs + 1000);
  std::printf("kvt-cat: listening on %s:%u, KVTBridge at %s:%u%s%s%s\n", options.listen.c_str(),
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
    platform::SetSendTimeout(client, kSendTimeoutMs);
    StartSession(Session{client, kvtAddress, options.kvtPort, options.readOnly});
  }
  platform::CloseSocket(listening);
  StopSessions();
  // Each session ends within a poll, or within one KVTBridge timeout if it is waiting there.
  bool ended;
  {
    std::unique_lock<std::mutex> lock(g_sessionsMutex);
    ended = g_sessionsEnded.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                                     [] { return g_sessions == 0; });
  }
  if (ptyThread != 0) {
    // A thread that has ended is released by the wait; one still running is let go.
    const bool ptyEnded = platform::WaitThread(ptyThread, kStopGraceMs);
    if (!ptyEnded) platform::ReleaseThread(ptyThread);
    ended = ptyEnded && ended;
    platform::ClosePty(ptyService.pty);
  }
  std::printf("kvt-cat: stopped\n");
  std::fflush(stdout);
  platform::StopHandled();
  if (!ended) std::_Exit(0);  // a session stuck in the system: do not wait on it any longer
  platform::NetCleanup();
  return 0;
}
