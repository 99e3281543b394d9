// The server around a bridge's protocol, as kvt-cat and kvt-rigctld both run it: the options they
// share (--port, --listen, --allow, --read-only, --kvt), their checks, and a listener that admits
// the allowed clients and serves each on a thread of its own until a stop.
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
#include "kvtbridge/protocol.h"
#include "platform/network.h"

namespace kvtserver {

struct Options {
  uint16_t port = 0;
  std::string listen;  // empty: 127.0.0.1, or every address with --allow
  std::string kvtHost = "127.0.0.1";
  uint16_t kvtPort = kvtbridge::kPort;
  std::vector<allowlist::Network> allow;  // empty: every client that reaches the port
  bool readOnly = false;
};

// An option of a tool's own that takes a value: false, with the reason in `error`, for a bad one.
struct ToolOption {
  const char* name;
  std::function<bool(const std::string& value, std::string* error)> take;
};

// False, with the reason in `error`, for an option or value that is wrong. --help and -h print
// `usage` to stdout and end the program.
bool ParseOptions(int argc, char** argv, void (*usage)(std::FILE*),
                  const std::vector<ToolOption>& toolOptions, Options* options, std::string* error);

// A port number, 1 to 65535, in decimal; false for anything else.
bool ParsePort(const std::string& text, uint16_t* port);
// "HOST:PORT", as --kvt takes it; false for anything else.
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port);

// Sends all of `text`; false once the client is gone (or a send timed out).
bool SendAll(platform::SocketHandle socket, const std::string& text);

// Prints the usage lines of the options ParseOptions takes besides --port.
void PrintSharedOptions(std::FILE* to);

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

  const char* name_;
  void (*usage_)(std::FILE*);
  Options options_;
  Limits limits_;
  uint32_t listenAddress_ = 0;
  uint32_t kvtAddress_ = 0;
  platform::SocketHandle listening_ = platform::kInvalidSocket;
  std::function<void(platform::SocketHandle)> serve_;
  std::atomic<bool> stop_{false};
  bool processStop_ = false;  // Run: the process's stop request counts too
  // Sessions still running and their clients' sockets, so that a stop can wake each session out of
  // a receive or a send to a client that does not read, and wait for it before the program ends. A
  // socket leaves the set before its session closes it, so a stop never touches a closed or reused
  // handle.
  std::mutex sessionsMutex_;
  std::condition_variable sessionsEnded_;
  int sessions_ = 0;
  std::map<platform::SocketHandle, ClientInfo> clients_;
  std::set<platform::SocketHandle> unnamed_;  // clients Clients() is still to name
};

}  // namespace kvtserver
