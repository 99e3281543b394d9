#include "kvtbridge/listener_thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kvtbridge/command_session.h"
#include "kvtbridge/plugin_instances.h"
#include "kvtbridge/settings.h"
#include "kvtbridge/socket.h"
#include "platform/locks.h"
#include "platform/network.h"
#include "platform/no_destructor.h"
#include "platform/threads.h"

namespace kvtbridge {

// A thread of our own: `start` runs `run` on a new operating-system thread, which owns the object
// from then on and deletes it when `run` has left.
class thread {
 public:
  virtual ~thread() = default;
  virtual void run() = 0;
  // The new thread's handle, or 0 when none could be made (the object is then still the caller's).
  platform::ThreadHandle start();
};

namespace {

// The entry routine: whatever leaves `run` (the socket layer throws constant texts) ends the thread
// quietly; nothing may reach the host process.
uint32_t ThreadEntry(void* object) {
  std::unique_ptr<thread> self(static_cast<thread*>(object));
  try {
    self->run();
  } catch (...) {
  }
  return 0;
}

// What StopLatestListener shares with one listener thread.
struct ListenerControl {
  platform::Mutex mutex;
  platform::ConditionVariable endedChanged;
  platform::ConditionVariable stopChanged;
  bool stopRequested = false;
  bool ended = false;  // run has left and its server is gone, so the port is free
  platform::SocketHandle listening = platform::kInvalidSocket;
  bool listeningReleased = false;  // waking the accept has closed the handle already (Windows)
};

// Marks the listener ended when run leaves by any road; declared before the server, so it fires
// after the server has released the port.
class EndNotice {
 public:
  explicit EndNotice(ListenerControl& control) : control_(control) {}
  ~EndNotice() {
    std::lock_guard<platform::Mutex> lock(control_.mutex);
    control_.ended = true;
    control_.endedChanged.notify_all();
  }
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;

 private:
  ListenerControl& control_;
};

// Every listener thread not yet joined, the latest start's last. Each keeps its handle here until
// it is joined, so that xrsPluginDone can end and wait for every one of them. A start that could
// start no listener leaves a record without one, so that no older listener is taken for its own.
struct ListenerRecord {
  std::shared_ptr<ListenerControl> control;  // null: the start had no listener
  platform::ThreadHandle handle;
};
platform::Mutex g_listenersMutex;
std::vector<ListenerRecord> g_listeners;  // guarded by g_listenersMutex
std::atomic<bool> g_listenerRunning{false};

constexpr auto kStopWait = std::chrono::seconds(2);

bool Ended(const ListenerRecord& record) {
  if (record.control == nullptr) return true;
  std::lock_guard<platform::Mutex> lock(record.control->mutex);
  return record.control->ended;
}

// Asks a listener to end and wakes it wherever it waits: its accept, a pause before another bind,
// the wait for an instance.
void RequestStop(ListenerControl& control) {
  std::lock_guard<platform::Mutex> lock(control.mutex);
  if (control.stopRequested || control.ended) return;
  control.stopRequested = true;
  control.stopChanged.notify_all();
  if (control.listening != platform::kInvalidSocket) {
    control.listeningReleased = platform::InterruptAccept(control.listening);
  }
}

// A failed bind is tried again after this pause, doubled up to the longest, so that a port held by
// another program is taken within about a second of its release.
constexpr uint32_t kFirstBindPauseMs = 100;
constexpr uint32_t kLongestBindPauseMs = 1000;
// After a failed accept: long enough that an error that repeats (no descriptors left) cannot spin
// a core, short enough that the first client after it is served without a noticeable wait.
constexpr uint32_t kAcceptPauseMs = 100;
constexpr uint32_t kPauseAfterAcceptMs = 1;

// Listeners of ours that hold a bound socket. A listener whose bind fails while another of ours
// serves the port ends (an older start's listener serves on); otherwise the port is someone
// else's, and it tries again.
std::atomic<int> g_boundListeners{0};

class BoundCount {
 public:
  BoundCount() { g_boundListeners.fetch_add(1); }
  ~BoundCount() { g_boundListeners.fetch_sub(1); }
  BoundCount(const BoundCount&) = delete;
  BoundCount& operator=(const BoundCount&) = delete;
};

// Lines for the DEBUG log. Only the server's thread writes logs, so the listener leaves them here
// and the next notification writes them. Never destroyed, as the other locks a thread may take at
// the process's exit.
platform::NoDestructor<platform::Mutex> g_noticeMutex;
std::vector<std::string>* g_notices = nullptr;  // guarded by g_noticeMutex
constexpr size_t kMostNotices = 64;  // each kind is written once per burst; this is a backstop

void Notice(const std::string& line) {
  std::lock_guard<platform::Mutex> lock(*g_noticeMutex);
  if (g_notices == nullptr) g_notices = new (std::nothrow) std::vector<std::string>;
  if (g_notices != nullptr && g_notices->size() < kMostNotices) g_notices->push_back(line);
}

// Frees the lines when the library is unloaded (or the process ends): a server that unloads and
// loads it again must not lose the list each time. After xrsPluginDone no listener runs. The lock
// and its test stay for a process that ends without xrsPluginDone: there a listener may still run
// at the exit (it then finds no list and starts a new one), or (Windows) have been ended while
// holding the lock, which would hang the host here; the list may as well stay then.
struct NoticesOwner {
  NoticesOwner() = default;
  NoticesOwner(const NoticesOwner&) = delete;
  NoticesOwner& operator=(const NoticesOwner&) = delete;
  ~NoticesOwner() {
    std::unique_lock<platform::Mutex> lock(*g_noticeMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    delete g_notices;
    g_notices = nullptr;
  }
};
NoticesOwner g_noticesOwner;

// Connections closed at once because KVTBridge.ini does not admit their address: counted, and the
// count written to the DEBUG log when it has grown, instead of a line per connection.
std::atomic<uint32_t> g_refused{0};
std::atomic<uint32_t> g_lastRefusedFrom{0};
uint32_t g_refusedWritten = 0;  // the server's thread only

std::string AddressText(uint32_t address, int port) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF, port);
  return text;
}

}  // namespace

platform::ThreadHandle thread::start() { return platform::StartThread(ThreadEntry, this); }

// Shows StopLatestListener the socket to wake while the server is up. Declared after the server,
// so it is withdrawn, under the lock, before the server closes the socket: StopLatestListener never
// touches a handle that may already belong to another socket.
class Publication {
 public:
  Publication(ListenerControl& control, SocketServer& server) : control_(control), server_(server) {
    std::lock_guard<platform::Mutex> lock(control_.mutex);
    control_.listening = server_.Handle();
  }
  ~Publication() {
    std::lock_guard<platform::Mutex> lock(control_.mutex);
    control_.listening = platform::kInvalidSocket;
    if (control_.listeningReleased) server_.ForgetClosedHandle();
  }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

 private:
  ListenerControl& control_;
  SocketServer& server_;
};

class MyThread : public thread {
 public:
  explicit MyThread(std::shared_ptr<ListenerControl> control) : control_(std::move(control)) {}
  void run() override;

 private:
  bool StopRequested() {
    std::lock_guard<platform::Mutex> lock(control_->mutex);
    return control_->stopRequested;
  }
  // Whether this is the listener of the latest start: only that one waits for a port, so that the
  // one a PN_CLOSE ends is the one that gets it.
  bool Latest() {
    std::lock_guard<platform::Mutex> lock(g_listenersMutex);
    return !g_listeners.empty() && g_listeners.back().control == control_;
  }
  // Waits up to `ms`, or until a stop is requested; true when one is.
  bool PauseUnlessStopped(uint32_t ms) {
    std::unique_lock<platform::Mutex> lock(control_->mutex);
    return control_->stopChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                          [this] { return control_->stopRequested; });
  }
  // The listening socket, bound after as many tries as it takes; null when the listener is to end
  // instead (a stop, no instance left, another listener of ours holding the port, or a network
  // that cannot start).
  std::unique_ptr<SocketServer> Bind(uint32_t address, int port, int backlog);
  void AcceptUntilStopped(SocketServer& server, const Settings& settings);

  std::shared_ptr<ListenerControl> control_;
};

std::unique_ptr<SocketServer> MyThread::Bind(uint32_t address, int port, int backlog) {
  uint32_t pauseMs = kFirstBindPauseMs;
  bool failedBefore = false;
  for (;;) {
    try {
      std::unique_ptr<SocketServer> server(new SocketServer(port, backlog, 0, address));
      if (failedBefore) Notice("Listener,Listening," + AddressText(address, port));
      return server;
    } catch (const char* error) {
      // Only a socket that cannot be made or bound is worth another try.
      if (SocketErrorOf(error) != SocketError::SocketNotMade) return nullptr;
      if (g_boundListeners.load() > 0) return nullptr;
      if (!failedBefore) {
        Notice("Listener,Bind Failed Retrying," + AddressText(address, port) + " " +
               platform::LastNetErrorText());
      }
      failedBefore = true;
    }
    if (PauseUnlessStopped(pauseMs) || InstanceListEmpty() || !Latest()) return nullptr;
    pauseMs = pauseMs * 2 < kLongestBindPauseMs ? pauseMs * 2 : kLongestBindPauseMs;
  }
}

// Whether KVTBridge.ini admits the client; marks a watcher. A client refused is closed at once,
// without a byte.
bool Admit(Socket& client, const Settings& settings) {
  uint32_t peer = 0;
  const Access access =
      platform::PeerIPv4(client.Handle(), &peer) ? settings.AccessFor(peer) : Access::Refused;
  if (access == Access::Refused) {
    g_lastRefusedFrom.store(peer);
    g_refused.fetch_add(1);
    return false;
  }
  client.watchOnly = access == Access::WatchOnly;
  if (settings.idleTimeoutSeconds != 0) {
    // A receive that waits this long fails, which ends the session as a closed connection does.
    platform::SetReceiveTimeout(client.Handle(), settings.idleTimeoutSeconds * 1000);
  }
  return true;
}

void MyThread::AcceptUntilStopped(SocketServer& server, const Settings& settings) {
  int failures = 0;
  // A stop that came before the socket was shown leaves from here; a later one wakes the accept.
  while (!StopRequested()) {
    Socket* client = nullptr;
    try {
      client = server.Accept();
    } catch (const char*) {
      // Any error, whether descriptors ran out or a connection went before it was taken, only
      // pauses the listener: it is written once per burst, and accepting goes on.
      if (StopRequested()) return;
      if (failures++ == 0) Notice("Listener,Accept Failed," + platform::LastNetErrorText());
      if (PauseUnlessStopped(kAcceptPauseMs)) return;
      continue;
    }
    if (failures != 0) {
      Notice("Listener,Accepting Again," + std::to_string(failures));
      failures = 0;
    }
    // A blocking server always yields a socket; should one not, there is nothing to serve.
    if (client != nullptr) {
      if (Admit(*client, settings)) {
        StartCommandSession(client);
      } else {
        client->Close();
        delete client;
      }
    }
    // A pause after each connection: a flood of connects costs the host at most one session start
    // per millisecond, while further requests wait in the backlog.
    platform::SleepMs(kPauseAfterAcceptMs);
  }
}

void MyThread::run() {
  EndNotice endNotice(*control_);
  while (InstanceListEmpty()) {
    if (PauseUnlessStopped(100)) return;
  }
  const Settings settings = CurrentSettings();
  if (!settings.problem.empty()) {
    // A KVTBridge.ini not taken whole admits nobody: what its operator meant is not known.
    Notice("Listener,Not Listening,KVTBridge.ini " + settings.problem);
    return;
  }
  SetListenerRunning();
  // Limits that this start's KVTBridge.ini names hold for the sessions started from now on; the
  // others, and all of them without a file, are the built-in ones.
  SetFileSessionLimits(settings.maxSessions, settings.sendTimeoutSeconds * 1000);
  std::unique_ptr<SocketServer> server =
      Bind(settings.listenAddress, settings.port, settings.backlog);
  if (server == nullptr) return;
  BoundCount bound;
  Publication publication(*control_, *server);
  AcceptUntilStopped(*server, settings);
}

platform::ThreadHandle StartListener() {
  std::shared_ptr<ListenerControl> control(new (std::nothrow) ListenerControl);
  MyThread* listener = control ? new (std::nothrow) MyThread(control) : nullptr;
  platform::ThreadHandle handle = 0;
  if (listener != nullptr) {
    handle = listener->start();
    if (handle == 0) delete listener;
  }
  std::vector<ListenerRecord> ended;
  {
    std::lock_guard<platform::Mutex> lock(g_listenersMutex);
    // Listeners that have left are joined here rather than kept: an older one ends by itself
    // once no instance is left, or at once when the port is another listener's of ours.
    for (auto it = g_listeners.begin(); it != g_listeners.end();) {
      if (Ended(*it)) {
        if (it->handle != 0) ended.push_back(*it);
        it = g_listeners.erase(it);
      } else {
        ++it;
      }
    }
    try {
      g_listeners.push_back(handle != 0 ? ListenerRecord{control, handle} : ListenerRecord{});
    } catch (const std::bad_alloc&) {
      // Unrecorded, it could not be ended later: it ends now, and is joined below.
      if (handle != 0) {
        RequestStop(*control);
        ended.push_back(ListenerRecord{control, handle});
        handle = 0;
      }
    }
  }
  // Past its end notice a listener only returns: the joins are short.
  for (const ListenerRecord& record : ended) {
    if (!platform::WaitThread(record.handle, 0xFFFFFFFFu)) platform::ReleaseThread(record.handle);
  }
  return handle;
}

platform::ThreadHandle ListenerThreadHandle() {
  std::lock_guard<platform::Mutex> lock(g_listenersMutex);
  return g_listeners.empty() ? 0 : g_listeners.back().handle;
}

void StopLatestListener() {
  std::shared_ptr<ListenerControl> control;
  {
    std::lock_guard<platform::Mutex> lock(g_listenersMutex);
    if (!g_listeners.empty()) control = g_listeners.back().control;
  }
  if (control == nullptr) return;
  RequestStop(*control);
  // Bounded: the host's thread must never hang here.
  {
    std::unique_lock<platform::Mutex> lock(control->mutex);
    if (!control->endedChanged.wait_for(lock, kStopWait, [&] { return control->ended; })) return;
  }
  // Joined now rather than at xrsPluginDone, which a host that unloads the library straight after
  // PN_CLOSE never calls: its thread record would be lost with the list.
  platform::ThreadHandle handle = 0;
  {
    std::lock_guard<platform::Mutex> lock(g_listenersMutex);
    for (auto it = g_listeners.begin(); it != g_listeners.end(); ++it) {
      // The record stays, ended and without a handle, so that a later PN_CLOSE still finds
      // this start's listener as the latest and never takes an older one for it.
      if (it->control == control) {
        handle = it->handle;
        it->handle = 0;
        break;
      }
    }
  }
  // Past its end notice a listener only returns: the join is short.
  if (handle != 0 && !platform::WaitThread(handle, 0xFFFFFFFFu)) platform::ReleaseThread(handle);
}

bool EndAllListeners(std::chrono::steady_clock::time_point deadline) {
  std::vector<ListenerRecord> all;
  {
    std::lock_guard<platform::Mutex> lock(g_listenersMutex);
    all.swap(g_listeners);
  }
  for (const ListenerRecord& record : all) {
    if (record.control != nullptr) RequestStop(*record.control);
  }
  bool allEnded = true;
  for (const ListenerRecord& record : all) {
    if (record.handle == 0) continue;
    if (!platform::WaitThread(record.handle, MillisecondsUntil(deadline))) {
      // It keeps its own reference on the library, so unloading stays safe; it ends by itself.
      platform::ReleaseThread(record.handle);
      allEnded = false;
    }
  }
  return allEnded;
}

namespace {
std::atomic<bool> g_lastEndJoinedEveryThread{true};
}  // namespace

bool EndPluginThreads(std::chrono::steady_clock::time_point deadline) {
  const bool listenersEnded = EndAllListeners(deadline);
  const bool sessionsEnded = EndAllSessions(deadline);
  g_lastEndJoinedEveryThread.store(listenersEnded && sessionsEnded);
  return listenersEnded && sessionsEnded;
}

bool LastEndJoinedEveryThread() { return g_lastEndJoinedEveryThread.load(); }

namespace {
std::atomic<int64_t> g_endThreadsWaitMs{kEndThreadsWait.count()};
}  // namespace

std::chrono::milliseconds EndThreadsWait() {
  return std::chrono::milliseconds(g_endThreadsWaitMs.load());
}
void SetEndThreadsWaitForTesting(std::chrono::milliseconds wait) {
  g_endThreadsWaitMs.store(wait.count());
}

bool ListenerRunning() { return g_listenerRunning.load(); }
void SetListenerRunning() { g_listenerRunning.store(true); }

std::vector<std::string> TakeListenerNotices() {
  std::lock_guard<platform::Mutex> lock(*g_noticeMutex);
  std::vector<std::string> taken;
  if (g_notices != nullptr) taken.swap(*g_notices);
  const uint32_t refused = g_refused.load();
  if (refused != g_refusedWritten) {
    g_refusedWritten = refused;
    taken.push_back("Listener,Connections Refused," + std::to_string(refused) +
                    " (the latest from " + IPv4Text(g_lastRefusedFrom.load()) + ")");
  }
  return taken;
}

}  // namespace kvtbridge
