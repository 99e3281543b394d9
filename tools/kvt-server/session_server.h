// The server around a bridge's protocol, as kvt-cat and kvt-rigctld both run it: the checks of the
// addresses its options name (server_options.h reads them), and a listener that admits the allowed
// clients and serves each on a thread of its own until a stop.
//
// Ownership and threading: a standalone tool has one SessionServer, on its main thread, and a stop
// (Ctrl-C, SIGTERM, the console's close) ends its Run. A program with several bridges (kvt-hub)
// has one per bridge, each serving on a thread of its own (Serve) until its own Stop. The session
// threads run the bridge's serve function and close their client when it returns; each sees the
// stop through its server's Stopping().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "platform/network.h"
#include "tools/kvt-server/server_options.h"

namespace kvtserver {

struct Limits {
  // At most this many clients at once; the next is closed as soon as it is accepted.
  int maxSessions;
  uint32_t sendTimeoutMs;  // 0: a client's sends wait for as long as the client does
  uint32_t stopGraceMs;    // sessions get this long to finish after a stop
  // Each client on this computer is named by its program: looked up by Clients() once it has sent
  // a noted command, for a status display (kvt-hub), not for a standalone tool.
  bool nameClients = false;
};

// Why a server could not start: the exit status a standalone tool ends with (1: it cannot listen,
// 2: an address that cannot be served), the reason, and whether the usage helps with it.
struct OpenError {
  int status = 0;  // 0: listening
  std::string message;
  bool showUsage = false;
};

// A client being served, for a status display.
struct ClientInfo {
  uint32_t address = 0;  // IPv4, host byte order; 0 when unknown
  std::time_t since = 0;
  std::string lastCommand;  // empty until the first
  // The client's program and process on this computer, when the limits ask and the system tells;
  // empty (0) otherwise: a client from elsewhere is known by its address alone.
  std::string program;
  uint32_t processId = 0;
};

class SessionServer {
 public:
  // `name` begins each message; `usage` follows a mistake in the options.
  SessionServer(const char* name, void (*usage)(std::FILE*), const Options& options,
                const Limits& limits);
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // A standalone tool's start: starts the network, then Listen. 0, or the exit status with the
  // reason printed: 1 when it cannot listen, 2 for an address that cannot be served.
  int Open();
  // Checks and resolves the addresses and listens; the network must be started. Prints nothing.
  OpenError Listen();
  uint32_t KvtAddress() const { return kvtAddress_; }
  // Closes the listener: for a start that fails after Open.
  void CloseListener();
  // A standalone tool's serving: prints where it serves, then Serve until Ctrl-C, SIGTERM or the
  // console's close (or Stop).
  bool Run(const std::function<void(platform::SocketHandle client)>& serve);
  // Serves every admitted client by `serve` on a thread of its own until Stop; then closes the
  // listener, wakes every session and waits up to the limits' stopGraceMs for them. True when
  // every session ended.
  bool Serve(const std::function<void(platform::SocketHandle client)>& serve);
  // From any thread: Serve returns soon (within its poll, 200 ms) and every session ends.
  void Stop() { stop_ = true; }
  bool Stopping() const;
  // Says so and ends the program's network; a session that did not end is not waited on.
  int Finish(bool ended);

  // From a session: `command` is its client's latest, for Clients().
  void NoteCommand(platform::SocketHandle client, const std::string& command);
  // The clients being served now; those not yet named are named first, when the limits ask.
  std::vector<ClientInfo> Clients();

 private:
  struct Session;
  static uint32_t RunSession(void* argument);
  void StartSession(platform::SocketHandle client, uint32_t peer);
  void EndSession(platform::SocketHandle client);

  // Constant after construction.
  const char* name_;
  void (*usage_)(std::FILE*);
  Options options_;
  Limits limits_;
  // Written by Listen before Serve starts (on the thread that then serves, or one that starts
  // it), and by CloseListener: Serve's own at its end, or the starter's for a start that fails,
  // when nothing serves. Never written while another thread reads them.
  uint32_t listenAddress_ = 0;
  uint32_t kvtAddress_ = 0;
  platform::SocketHandle listening_ = platform::kInvalidSocket;
  // Set by Serve before its first session starts; the sessions only call it.
  std::function<void(platform::SocketHandle)> serve_;
  std::atomic<bool> stop_{false};  // atomic: set from any thread
  // Run: the process's stop request counts too. Atomic: Run sets it while threads started before
  // it (kvt-cat's pseudo-terminal) may already ask Stopping().
  std::atomic<bool> processStop_{false};
  // Sessions still running and their clients' sockets, so that a stop can wake each session out of
  // a receive or a send to a client that does not read, and wait for it before the program ends. A
  // socket leaves the set before its session closes it, so a stop never touches a closed or reused
  // handle. sessions_ and clients_ are guarded by sessionsMutex_; sessionsEnded_ is notified under
  // it whenever sessions_ falls.
  std::mutex sessionsMutex_;
  std::condition_variable sessionsEnded_;
  int sessions_ = 0;
  std::map<platform::SocketHandle, ClientInfo> clients_;
  std::set<platform::SocketHandle> unnamed_;  // clients Clients() is still to name
};

}  // namespace kvtserver
