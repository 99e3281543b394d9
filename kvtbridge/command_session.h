// The command session: one per accepted connection, on a thread of its own. It reads lines, answers
// the GET commands, HELP, ABOUT and QUIT itself and passes every other line to the SET commands.
// The protocol has no greeting, no prompt and no error replies.
#pragma once

#include <chrono>
#include <cstdint>

namespace kvtbridge {

class Socket;

// Serves one connection to its end. `connection` is a heap `Socket` that the session takes over: it
// is closed (once) and released when the session ends, whatever ends it. A reply that cannot be
// sent within the socket's send time-out ends the session. Returns 0. The session threads that
// StartCommandSession starts run the same loop.
uint32_t CommandSession(void* connection);

// The most sessions at once. Each costs the host process a thread, its stack reserve (256 KiB) and
// the system's state for it (measured by scripts/bench, see bench/results/connections.csv), in a
// 32-bit address space of 2 GB that it shares with the receiver's own work: 512 keep that to a
// fraction of it, while real use is a handful of clients and the tests and abuse runs hold a few
// hundred.
constexpr int kDefaultMaxSessions = 512;
// A reply not handed over within this time ends its session: the client has left megabytes of
// replies unread (the system's buffers take them first), so it is not reading.
constexpr uint32_t kDefaultSendTimeoutMs = 10000;

// The limits that sessions started from now on keep to.
struct SessionLimits {
  int maxSessions = kDefaultMaxSessions;
  uint32_t sendTimeoutMs = kDefaultSendTimeoutMs;  // 0: no bound
};
// The built-in limits (tests set others).
void SetSessionLimits(const SessionLimits& limits);
// What the latest start's settings file sets, each 0 where it sets nothing: those take the
// built-in limit's place. Every start sets both, so a value from an earlier start's file does not
// outlive the file.
void SetFileSessionLimits(int maxSessions, uint32_t sendTimeoutMs);
// The limits in force: the file's where it set them, the built-in ones otherwise.
SessionLimits CurrentSessionLimits();
// Sessions whose threads have been started and have not yet closed their connection.
int ActiveSessions();

// Serves `client` (a heap `Socket`, taken over in every case) on a session thread of its own. Over
// the maximum, or when no thread can be started, the connection is closed at once; false then.
// Called by listener threads.
bool StartCommandSession(Socket* client);
// Ends every session wherever it stands (waiting for a line, in the middle of one, sending to a
// client that does not read): its connection is closed as at the client's end. Joins their
// threads until `deadline`; true when all have ended. One that has not holds its own reference
// on the library and ends by itself. Called on the server's thread by xrsPluginDone, once no
// listener is left to start new sessions.
bool EndAllSessions(std::chrono::steady_clock::time_point deadline);

// What is left of `deadline`, for the waits of an end: 0 once passed, "for ever" for max().
inline uint32_t MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == steady_clock::time_point::max()) return 0xFFFFFFFFu;
  const auto now = steady_clock::now();
  if (deadline <= now) return 0;
  const auto left = duration_cast<milliseconds>(deadline - now).count() + 1;
  return left >= 0xFFFFFFFFLL ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
}

}  // namespace kvtbridge
