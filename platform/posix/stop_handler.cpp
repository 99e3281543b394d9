#include "platform/stop_handler.h"

#include <signal.h>

#include <cstring>
#include <initializer_list>

namespace platform {
namespace {
void (*g_stopHandler)() = nullptr;
void (*g_reloadHandler)() = nullptr;
extern "C" void OnStopSignal(int) {
  if (g_stopHandler != nullptr) g_stopHandler();
}
extern "C" void OnReloadSignal(int) {
  if (g_reloadHandler != nullptr) g_reloadHandler();
}
}  // namespace

void SetStopHandler(void (*handler)(), uint32_t) {
  g_stopHandler = handler;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked wait returns early and the program sees the request at once.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool SetReloadHandler(void (*handler)()) {
  g_reloadHandler = handler;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnReloadSignal;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGHUP, &action, nullptr) == 0;
}

// The process ends by itself after a signal; nothing waits for it.
void StopHandled() {}

}  // namespace platform
