// Fuzz target: arbitrary bytes from a client, fed to a command session through a local stream pair,
// with the plug-in started and the receiver powered, so that line framing, normalisation, the GET
// dispatch and the SET parsing all see them. Between inputs a notification hands a parked request
// to the (fake) server.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kvtbridge/command_session.h"
#include "kvtbridge/socket.h"
#include "platform/network.h"
#include "platform/no_destructor.h"
#include "tests/support/fake_server.h"
#include "xrs/plugin_exports.h"

namespace {

testing_support::FakeServer* g_server;
testing_support::ReceiverInfoBuilder* g_info;

// The client runs on one thread for the whole run (a thread per input is slow and strains the
// sanitizer's allocator under emulation): it sends an input, ends its side and reads replies until
// the session closes the connection.
// Never destroyed: at exit the client thread still waits on them, and destroying a condition
// variable with a waiter blocks for ever.
platform::NoDestructor<std::mutex> g_mutex;
platform::NoDestructor<std::condition_variable> g_changed;
int g_clientFd = -1;
const uint8_t* g_data = nullptr;
size_t g_size = 0;
bool g_clientDone = true;

void Client() {
  for (;;) {
    std::unique_lock<std::mutex> lock(*g_mutex);
    g_changed->wait(lock, [] { return !g_clientDone; });
    const int fd = g_clientFd;
    const uint8_t* data = g_data;
    const size_t size = g_size;
    lock.unlock();
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    lock.lock();
    g_clientDone = true;
    g_changed->notify_all();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_server = new testing_support::FakeServer;
  g_info = new testing_support::ReceiverInfoBuilder;
  g_info->ProductName("G33DDC")
      .SerialNumber("1")
      .FrequencyRange(9, 49999)
      .IfShiftMaximum(4000)
      .MaxVolume(31);
  g_server->Answer(xrs::PN_POWER, 1);
  xrs::Word filter = 0;
  xrsPluginStart(1, g_info->data(), g_server->callback(), &filter);
  std::thread(Client).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  {
    std::lock_guard<std::mutex> lock(*g_mutex);
    g_clientFd = pair[0];
    g_data = data;
    g_size = size;
    g_clientDone = false;
  }
  g_changed->notify_all();
  kvtbridge::CommandSession(new kvtbridge::Socket(static_cast<platform::SocketHandle>(pair[1])));
  {
    std::unique_lock<std::mutex> lock(*g_mutex);
    g_changed->wait(lock, [] { return g_clientDone; });
  }
  ::close(pair[0]);
  xrsPluginNotify(1, xrs::CODE_0B00, 0, 0, 0);
  g_server->ClearCalls();
  return 0;
}
