#include "tools/kvt-server/session_server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/connection_owner.h"
#include "platform/network.h"
#include "platform/stop_handler.h"
#include "platform/threads.h"

namespace kvtserver {
namespace {

constexpr uint32_t kPollMs = 200;  // how soon the listener sees a stop
// A status shows this much of a client's latest command; the rest is cut.
constexpr size_t kCommandShown = 80;

std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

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

}  // namespace

SessionServer::SessionServer(const char* name, void (*usage)(std::FILE*), const Options& options,
                             const Limits& limits)
    : name_(name), usage_(usage), options_(options), limits_(limits) {}

int SessionServer::Open() {
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "%s: the network could not be started\n", name_);
    return 1;
  }
  const OpenError error = Listen();
  if (error.status == 0) return 0;
  std::fprintf(stderr, "%s: %s\n", name_, error.message.c_str());
  if (error.showUsage) usage_(stderr);
  return error.status;
}

OpenError SessionServer::Listen() {
  if (!platform::ResolveIPv4(options_.listen, &listenAddress_) || !IsLocalAddress(listenAddress_))
    return {2, "--listen " + options_.listen + ": not an IPv4 address of this machine", false};
  // Only this computer reaches a loopback address: an allowed network outside it could never be
  // served, which is a mistake to name rather than a bridge that silently admits nobody.
  if ((listenAddress_ >> 24) == 127) {
    for (const allowlist::Network& network : options_.allow) {
      if (!OutsideLoopback(network)) continue;
      return {2,
              "--allow " + network.Text() + ": cannot reach --listen " + options_.listen +
                  ", which only this computer reaches (--listen 0.0.0.0 or an address of this "
                  "computer on that network)",
              true};
    }
  }
  if (!platform::ResolveIPv4(options_.kvtHost, &kvtAddress_))
    return {2, "--kvt: cannot resolve " + options_.kvtHost, false};
  listening_ = platform::CreateTcpSocket();
  if (listening_ == platform::kInvalidSocket ||
      !platform::BindIPv4(listening_, listenAddress_, options_.port) ||
      !platform::Listen(listening_, 16)) {
    CloseListener();
    return {1,
            "cannot listen on " + options_.listen + ":" + std::to_string(options_.port) +
                " (is the port in use?)",
            false};
  }
  return {};
}

void SessionServer::CloseListener() {
  if (listening_ == platform::kInvalidSocket) return;
  platform::CloseSocket(listening_);
  listening_ = platform::kInvalidSocket;
}

struct SessionServer::Session {
  SessionServer* server;
  platform::SocketHandle client;
};

// Takes a session's client out of the set and closes it; one session fewer.
void SessionServer::EndSession(platform::SocketHandle client) {
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    clients_.erase(client);
    unnamed_.erase(client);
  }
  platform::CloseSocket(client);
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  --sessions_;
  sessionsEnded_.notify_all();
}

uint32_t SessionServer::RunSession(void* argument) {
  const std::unique_ptr<Session> session(static_cast<Session*>(argument));
  session->server->serve_(session->client);
  session->server->EndSession(session->client);
  return 0;
}

// Starts a session for `client`, or closes it when there are maxSessions already or no thread can
// be started: the sessions running go on, and so does the listener.
void SessionServer::StartSession(platform::SocketHandle client, uint32_t peer) {
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (sessions_ >= limits_.maxSessions) {
      platform::CloseSocket(client);
      return;
    }
    ++sessions_;
    clients_[client] = ClientInfo{peer, std::time(nullptr), std::string(), std::string(), 0};
    if (limits_.nameClients) unnamed_.insert(client);
  }
  Session* session = new (std::nothrow) Session{this, client};
  if (session != nullptr && platform::StartDetachedThread(RunSession, session)) return;
  delete session;
  EndSession(client);
}

bool SessionServer::Stopping() const { return stop_ || (processStop_ && g_stop); }

void SessionServer::NoteCommand(platform::SocketHandle client, const std::string& command) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  const auto found = clients_.find(client);
  if (found != clients_.end()) found->second.lastCommand = command.substr(0, kCommandShown);
}

std::vector<ClientInfo> SessionServer::Clients() {
  // The clients not yet named that have sent a command (only then does Wine see a client's end in
  // its process), named all at once by one reading of the system's table, off the lock and off
  // the sessions' path: the reading takes a while, and no client waits for it.
  std::vector<platform::SocketHandle> naming;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (auto it = unnamed_.begin(); it != unnamed_.end();) {
      const auto found = clients_.find(*it);
      if (found != clients_.end() && found->second.lastCommand.empty()) {
        ++it;
        continue;
      }
      if (found != clients_.end()) naming.push_back(*it);
      it = unnamed_.erase(it);
    }
  }
  // A session may end meanwhile and its handle name another connection: the entry is then that
  // connection's, and so is the owner found.
  const std::vector<platform::ConnectionOwner> owners =
      naming.empty() ? std::vector<platform::ConnectionOwner>()
                     : platform::FindConnectionOwners(naming);
  std::vector<ClientInfo> clients;
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (size_t i = 0; i < naming.size(); ++i) {
    const auto found = clients_.find(naming[i]);
    if (found == clients_.end() || owners[i].processId == 0) continue;
    found->second.program = owners[i].program;
    found->second.processId = owners[i].processId;
  }
  for (const auto& entry : clients_) clients.push_back(entry.second);
  return clients;
}

bool SessionServer::Run(const std::function<void(platform::SocketHandle client)>& serve) {
  processStop_ = true;
  platform::SetStopHandler(OnStop, limits_.stopGraceMs + 1000);
  std::printf("%s: listening on %s:%u, KVTBridge at %s:%u%s%s%s\n", name_, options_.listen.c_str(),
              options_.port, options_.kvtHost.c_str(), options_.kvtPort,
              options_.allow.empty() ? "" : "; admitting ",
              allowlist::NetworksText(options_.allow).c_str(),
              options_.readOnly ? "; read-only" : "");
  std::fflush(stdout);
  return Serve(serve);
}

bool SessionServer::Serve(const std::function<void(platform::SocketHandle client)>& serve) {
  serve_ = serve;
  while (!Stopping()) {
    const int ready = platform::WaitReadable(listening_, kPollMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    const platform::SocketHandle client = platform::Accept(listening_);
    if (client == platform::kInvalidSocket) {
      platform::SleepMs(50);  // out of descriptors, say: do not spin until one is free
      continue;
    }
    uint32_t peer = 0;
    const bool known = platform::PeerIPv4(client, &peer);
    if (!options_.allow.empty() && (!known || !allowlist::AnyHolds(options_.allow, peer))) {
      platform::CloseSocket(client);  // not admitted: closed at once, without a byte
      continue;
    }
    platform::SetNoDelay(client);
    if (limits_.sendTimeoutMs != 0) platform::SetSendTimeout(client, limits_.sendTimeoutMs);
    StartSession(client, peer);
  }
  CloseListener();
  // Wakes every session out of its receive (or a send to a client that does not read); each then
  // sees the stop, closes its client and ends, at once or within one KVTBridge timeout if it is
  // waiting there.
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (const auto& entry : clients_) platform::InterruptSocket(entry.first);
  }
  std::unique_lock<std::mutex> lock(sessionsMutex_);
  return sessionsEnded_.wait_for(lock, std::chrono::milliseconds(limits_.stopGraceMs),
                                 [this] { return sessions_ == 0; });
}

int SessionServer::Finish(bool ended) {
  std::printf("%s: stopped\n", name_);
  std::fflush(stdout);
  platform::StopHandled();
  if (!ended) std::_Exit(0);  // a session stuck in the system: do not wait on it any longer
  platform::NetCleanup();
  return 0;
}

}  // namespace kvtserver
