#include "kvtbridge/command_session.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kvtbridge/help_text.h"
#include "kvtbridge/plugin_instances.h"
#include "kvtbridge/protocol.h"
#include "kvtbridge/receiver_info_copy.h"
#include "kvtbridge/receiver_state.h"
#include "kvtbridge/set_commands.h"
#include "kvtbridge/socket.h"
#include "kvtbridge/text.h"
#include "platform/locks.h"
#include "platform/network.h"
#include "platform/no_destructor.h"
#include "platform/threads.h"
#include "xrs/mode_names.h"

namespace kvtbridge {
namespace {

constexpr char kUnknown[] = "UNKNOWN";

bool StartsWith(const std::string& line, const char* keyword) {
  return line.compare(0, std::char_traits<char>::length(keyword), keyword) == 0;
}

const char* AgcName(int32_t agc) {
  static const char* const kNames[] = {"OFF", "SLOW", "MEDIUM", "FAST", "VSLOW", "VFAST"};
  return agc >= 0 && agc < 6 ? kNames[agc] : kUnknown;
}

std::string SettingText(Setting which) { return stringify(static_cast<int>(GetSetting(which))); }

// The IF shift maximum of the latest receiver, 0 when it has none we can read.
std::string IfShiftMaximum() {
  const uint8_t* limits = PointedRecord(ProcessReceiverInfo(), xrs::receiver_info::kIfShiftLimits,
                                        xrs::receiver_info::kIfShiftMaximumInRecord + 4);
  const xrs::Word maximum =
      limits != nullptr ? xrs::ReadWord(limits, xrs::receiver_info::kIfShiftMaximumInRecord) : 0;
  return stringify(static_cast<unsigned long>(maximum));
}

std::string VolumeMaximum() {
  const uint8_t* info = ProcessReceiverInfo();
  const xrs::Word maximum =
      info != nullptr ? xrs::ReadWord(info, xrs::receiver_info::kMaxVolume) : 0;
  return stringify(static_cast<int>(maximum));
}

std::string ReceiverText(size_t offset) { return ReceiverInfoText(ProcessReceiverInfo(), offset); }

// One normalised line other than QUIT: at most one reply.
void Dispatch(const std::string& line, Socket& connection) {
  using namespace xrs::receiver_info;
  if (StartsWith(line, "HELP")) return connection.SendLine(HelpText());
  if (StartsWith(line, "ABOUT")) {
    std::string about = HelpText();
    ReplaceAll(about, "\n\r", "/n/r");
    return connection.SendLine(about);
  }
  if (StartsWith(line, "GET ATTEN")) return connection.SendLine(SettingText(Setting::Attenuator));
  if (StartsWith(line, "GET BANDWIDTH"))
    return connection.SendLine(SettingText(Setting::Bandwidth));
  if (StartsWith(line, "GET FREQ")) {  // GET FREQUENCY as well
    return connection.SendLine(stringify(static_cast<long>(GetSetting(Setting::Frequency))));
  }
  if (StartsWith(line, "GET IF SHIFT MAXIMUM")) return connection.SendLine(IfShiftMaximum());
  if (StartsWith(line, "GET IF SHIFT")) return connection.SendLine(SettingText(Setting::IfShift));
  if (StartsWith(line, "GET MODE")) {
    const char* name = xrs::ModeName(GetSetting(Setting::Mode));
    return connection.SendLine(name != nullptr ? name : kUnknown);
  }
  if (StartsWith(line, "GET MUTE")) return connection.SendLine(SettingText(Setting::Mute));
  if (StartsWith(line, "GET POWER")) return connection.SendLine(SettingText(Setting::Power));
  if (StartsWith(line, "GET RECEIVER")) return connection.SendLine(ReceiverText(kProductName));
  if (StartsWith(line, "GET SERIAL NUMBER"))
    return connection.SendLine(ReceiverText(kSerialNumber));
  if (StartsWith(line, "GET SMETER")) return connection.SendLine(SettingText(Setting::SMeter));
  if (StartsWith(line, "GET VERSION")) return connection.SendLine(kVersionReply);
  if (StartsWith(line, "GET VOLUME MAXIMUM")) return connection.SendLine(VolumeMaximum());
  if (StartsWith(line, "GET VOLUME")) return connection.SendLine(SettingText(Setting::Volume));
  if (StartsWith(line, "GET ACTIVE CONNECTIONS")) {
    // The listening socket is not a connection.
    return connection.SendLine(stringify(SocketCount() - 1));
  }
  if (StartsWith(line, "GET AGC")) return connection.SendLine(AgcName(GetSetting(Setting::Agc)));
  // A watcher's other lines go unanswered, as lines that cannot be used do.
  if (connection.watchOnly) return;
  HandleSetCommand(line, connection);
}

void Serve(Socket& connection) {
  // The instance check comes before each receive: a session already waiting when its instance
  // goes still answers the line it gets, then ends here.
  while (AnyInstanceHasHostHandle(LastHostHandle())) {
    const std::string received = connection.ReceiveLine();
    if (received.empty()) return;
    std::string line = ToUpperCopy(received);
    Trim(line);
    if (line.empty()) continue;
    if (StartsWith(line, "QUIT")) return;
    try {
      Dispatch(line, connection);
    } catch (const BadConversion&) {
      // A number we cannot print gets no reply; the session goes on.
    }
    if (connection.SendFailed()) return;
  }
}

// Atomics rather than a lock: session and listener threads may still run while a program's exit
// destroys static objects.
std::atomic<int> g_maxSessions{kDefaultMaxSessions};
std::atomic<uint32_t> g_sendTimeoutMs{kDefaultSendTimeoutMs};
std::atomic<int> g_fileMaxSessions{0};  // 0: not set by the latest start's file
std::atomic<uint32_t> g_fileSendTimeoutMs{0};
std::atomic<int> g_activeSessions{0};

// Every session thread not yet joined. A session closes its connection and marks itself ended
// under the lock, so EndAllSessions never interrupts a handle that may already be another
// socket's. A record is freed by whoever joins its thread.
struct SessionRecord {
  SessionRecord* next = nullptr;
  Socket* socket = nullptr;
  platform::ThreadHandle thread = 0;
  bool ended = false;
};
// Never destroyed: at a program's exit session threads may still take it.
platform::NoDestructor<platform::Mutex> g_sessionsMutex;
SessionRecord* g_sessions = nullptr;  // guarded by g_sessionsMutex

// Takes the records of sessions that have ended (all of them with `all`) out of the list.
std::vector<SessionRecord*> TakeSessions(bool all) {
  std::vector<SessionRecord*> taken;
  for (SessionRecord** link = &g_sessions; *link != nullptr;) {
    SessionRecord* record = *link;
    if (all || record->ended) {
      *link = record->next;
      // A failed push leaves the record unjoined; its thread has ended or ends soon by itself.
      try {
        taken.push_back(record);
      } catch (const std::bad_alloc&) {
      }
    } else {
      link = &record->next;
    }
  }
  return taken;
}

// Joins the threads of taken records until `deadline`; true when every one has ended.
bool JoinSessions(const std::vector<SessionRecord*>& taken,
                  std::chrono::steady_clock::time_point deadline) {
  bool allEnded = true;
  for (SessionRecord* record : taken) {
    if (platform::WaitThread(record->thread, MillisecondsUntil(deadline))) {
      delete record->socket;
      delete record;
    } else {
      // Still running, it uses the record: both stay. It holds its own reference on the library.
      platform::ReleaseThread(record->thread);
      allEnded = false;
    }
  }
  return allEnded;
}

uint32_t SessionThread(void* argument) {
  SessionRecord* record = static_cast<SessionRecord*>(argument);
  try {
    Serve(*record->socket);
  } catch (...) {
    // Nothing may leave a session thread: it would end the host process. The connection is
    // closed below like any other.
  }
  std::vector<SessionRecord*> ended;
  {
    std::lock_guard<platform::Mutex> lock(*g_sessionsMutex);
    // Every end closes the connection, so the client sees the end of the stream and the count
    // falls once.
    record->socket->Close();
    record->ended = true;
    g_activeSessions.fetch_sub(1);
    // Sessions that ended before this one are joined here, so that at most a few ended threads
    // wait for a join at any time. Only earlier ones: two sessions never join each other.
    std::vector<SessionRecord*> all = TakeSessions(false);
    for (SessionRecord* other : all) {
      if (other == record) {
        // Itself: back into the list, for a later session or EndAllSessions to join.
        record->next = g_sessions;
        g_sessions = record;
      } else {
        ended.push_back(other);
      }
    }
  }
  JoinSessions(ended, std::chrono::steady_clock::time_point::max());
  return 0;
}

}  // namespace

uint32_t CommandSession(void* connection) {
  std::unique_ptr<Socket> socket(static_cast<Socket*>(connection));
  try {
    Serve(*socket);
  } catch (...) {
  }
  socket->Close();
  return 0;
}

void SetSessionLimits(const SessionLimits& limits) {
  g_maxSessions.store(limits.maxSessions);
  g_sendTimeoutMs.store(limits.sendTimeoutMs);
}

void SetFileSessionLimits(int maxSessions, uint32_t sendTimeoutMs) {
  g_fileMaxSessions.store(maxSessions);
  g_fileSendTimeoutMs.store(sendTimeoutMs);
}

SessionLimits CurrentSessionLimits() {
  SessionLimits limits;
  const int fileMaxSessions = g_fileMaxSessions.load();
  const uint32_t fileSendTimeoutMs = g_fileSendTimeoutMs.load();
  limits.maxSessions = fileMaxSessions != 0 ? fileMaxSessions : g_maxSessions.load();
  limits.sendTimeoutMs = fileSendTimeoutMs != 0 ? fileSendTimeoutMs : g_sendTimeoutMs.load();
  return limits;
}

int ActiveSessions() { return g_activeSessions.load(); }

bool StartCommandSession(Socket* client) {
  const SessionLimits limits = CurrentSessionLimits();
  int active = g_activeSessions.load();
  while (active < limits.maxSessions &&
         !g_activeSessions.compare_exchange_weak(active, active + 1)) {
  }
  if (active < limits.maxSessions) {
    client->SetSendTimeout(limits.sendTimeoutMs);
    SessionRecord* record = new (std::nothrow) SessionRecord;
    if (record != nullptr) {
      record->socket = client;
      // Under the lock until the handle is recorded: the new thread cannot end, and nothing can
      // take its record, before the record is complete.
      std::lock_guard<platform::Mutex> lock(*g_sessionsMutex);
      record->thread = platform::StartThread(SessionThread, record);
      if (record->thread != 0) {
        record->next = g_sessions;
        g_sessions = record;
        return true;
      }
      delete record;
    }
    g_activeSessions.fetch_sub(1);
  }
  // A connection nobody will serve is closed at once, not left open and counted.
  client->Close();
  delete client;
  return false;
}

bool EndAllSessions(std::chrono::steady_clock::time_point deadline) {
  std::vector<SessionRecord*> all;
  {
    std::lock_guard<platform::Mutex> lock(*g_sessionsMutex);
    all = TakeSessions(true);
    // Wakes each session wherever it waits (a receive, a send to a client that does not read); it
    // then closes its connection as at the client's end.
    for (SessionRecord* record : all) {
      if (!record->ended) platform::InterruptSocket(record->socket->Handle());
    }
  }
  return JoinSessions(all, deadline);
}

}  // namespace kvtbridge
