// The server around a bridge's protocol, as kvt-cat and kvt-rigctld both run it: the options they
// share (--port, --listen, --allow, --read-only, --kvt), their checks, and a listener that admits
// the allowed clients and serves each on a thread of its own until a stop.
//
// Ownership and threading: one SessionServer per program, on its main thread; the session threads
// it starts run the tool's serve function and close their client when it returns. A stop (Ctrl-C,
// SIGTERM, the console's close) ends Run; each session sees it through Stopping().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "kvtbridge/protocol.h"
#include "platform/platform.h"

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

// True once a stop has come: every session ends as soon as it sees it.
bool Stopping();

struct Limits {
  // At most this many clients at once; the next is closed as soon as it is accepted.
  int maxSessions;
  uint32_t sendTimeoutMs;  // 0: a client's sends wait for as long as the client does
  uint32_t stopGraceMs;    // sessions get this long to finish after a stop
};

class SessionServer {
 public:
  // `name` begins each message; `usage` follows a mistake in the options.
  SessionServer(const char* name, void (*usage)(std::FILE*), const Options& options,
                const Limits& limits);
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // Starts the network, checks and resolves the addresses and listens. 0, or the exit status with
  // the reason printed: 1 when it cannot listen, 2 for an address that cannot be served.
  int Open();
  uint32_t KvtAddress() const { return kvtAddress_; }
  // Closes the listener: for a start that fails after Open.
  void CloseListener();
  // Prints where it serves, then serves every admitted client by `serve` on a thread of its own
  // until a stop; then wakes every session and waits for them. True when every session ended.
  bool Run(const std::function<void(platform::SocketHandle client)>& serve);
  // Says so and ends the program's network; a session that did not end is not waited on.
  int Finish(bool ended);

 private:
  struct Session;
  static uint32_t RunSession(void* argument);
  void StartSession(platform::SocketHandle client);
  void EndSession(platform::SocketHandle client);

  const char* name_;
  void (*usage_)(std::FILE*);
  Options options_;
  Limits limits_;
  uint32_t listenAddress_ = 0;
  uint32_t kvtAddress_ = 0;
  platform::SocketHandle listening_ = platform::kInvalidSocket;
  std::function<void(platform::SocketHandle)> serve_;
  // Sessions still running and their clients' sockets, so that a stop can wake each session out of
  // a receive or a send to a client that does not read, and wait for it before the program ends. A
  // socket leaves the set before its session closes it, so a stop never touches a closed or reused
  // handle.
  std::mutex sessionsMutex_;
  std::condition_variable sessionsEnded_;
  int sessions_ = 0;
  std::set<platform::SocketHandle> clients_;
};

}  // namespace kvtserver
