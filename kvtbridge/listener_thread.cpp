#include "kvtbridge/listener_thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "kvtbridge/command_session.h"
#include "kvtbridge/plugin_instances.h"
#include "kvtbridge/receiver_state.h"
#include "kvtbridge/socket.h"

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

// The entry routine: whatever leaves `run` (the socket layer throws plain texts) ends the thread
// quietly; nothing may reach the host process.
uint32_t ThreadEntry(void* object) {
  std::unique_ptr<thread> self(static_cast<thread*>(object));
  try {
    self->run();
  } catch (...) {
  }
  return 0;
}

// What StopListener shares with one listener thread.
struct ListenerControl {
  std::mutex mutex;
  std::condition_variable endedChanged;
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
    std::lock_guard<std::mutex> lock(control_.mutex);
    control_.ended = true;
    control_.endedChanged.notify_all();
  }
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;

 private:
  ListenerControl& control_;
};

std::mutex g_latestMutex;
platform::ThreadHandle g_latestHandle = 0;         // guarded by g_latestMutex
std::shared_ptr<ListenerControl> g_latestControl;  // guarded by g_latestMutex

constexpr auto kStopWait = std::chrono::seconds(2);

void StartSession(Socket* client) {
  // A connection nobody will serve is closed at once, not left open and counted.
  if (!platform::StartDetachedThread(CommandSession, client)) {
    client->Close();
    delete client;
  }
}

}  // namespace

platform::ThreadHandle thread::start() { return platform::StartThread(ThreadEntry, this); }

// Shows StopListener the socket to wake while the server is up. Declared after the server, so it is
// withdrawn, under the lock, before the server closes the socket: StopListener never touches a
// handle that may already belong to another socket.
class Publication {
 public:
  Publication(ListenerControl& control, SocketServer& server) : control_(control), server_(server) {
    std::lock_guard<std::mutex> lock(control_.mutex);
    control_.listening = server_.Handle();
  }
  ~Publication() {
    std::lock_guard<std::mutex> lock(control_.mutex);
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
    std::lock_guard<std::mutex> lock(control_->mutex);
    return control_->stopRequested;
  }

  std::shared_ptr<ListenerControl> control_;
};

void MyThread::run() {
  EndNotice endNotice(*control_);
  while (InstanceListEmpty()) {
    if (StopRequested()) return;
    platform::SleepMs(100);
  }
  SetListenerRunning();
  SocketServer server(kPort, kListenBacklog, 0);
  Publication publication(*control_, server);
  // A stop that came before the socket was shown leaves from here; a later one wakes the accept.
  while (!StopRequested()) {
    Socket* client = server.Accept();
    // A blocking server always yields a socket; should one not, there is nothing to serve.
    if (client != nullptr) StartSession(client);
    platform::SleepMs(1);
  }
}

platform::ThreadHandle StartListener() {
  std::shared_ptr<ListenerControl> control(new (std::nothrow) ListenerControl);
  MyThread* listener = control ? new (std::nothrow) MyThread(control) : nullptr;
  platform::ThreadHandle handle = 0;
  if (listener != nullptr) {
    handle = listener->start();
    if (handle == 0) delete listener;
  }
  std::lock_guard<std::mutex> lock(g_latestMutex);
  g_latestHandle = handle;
  g_latestControl = handle != 0 ? control : nullptr;
  return handle;
}

void StopListener(platform::ThreadHandle listener) {
  std::shared_ptr<ListenerControl> control;
  {
    std::lock_guard<std::mutex> lock(g_latestMutex);
    if (listener == 0 || listener != g_latestHandle) return;
    control = g_latestControl;
  }
  std::unique_lock<std::mutex> lock(control->mutex);
  if (!control->stopRequested && !control->ended) {
    control->stopRequested = true;
    if (control->listening != platform::kInvalidSocket) {
      control->listeningReleased = platform::InterruptAccept(control->listening);
    }
  }
  // Bounded: the host's thread must never hang here.
  control->endedChanged.wait_for(lock, kStopWait, [&] { return control->ended; });
}

}  // namespace kvtbridge
