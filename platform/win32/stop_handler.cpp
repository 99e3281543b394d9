#include "platform/stop_handler.h"

#include <windows.h>

#include <atomic>

namespace platform {
namespace {
void (*g_stopHandler)() = nullptr;
uint32_t g_graceMs = 0;
std::atomic<bool> g_handled{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (g_stopHandler == nullptr) return FALSE;
  g_stopHandler();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns: give the program time to close its
    // connections first.
    for (uint32_t waited = 0; !g_handled && waited < g_graceMs; waited += 20) Sleep(20);
  }
  return TRUE;
}
}  // namespace

void SetStopHandler(void (*handler)(), uint32_t graceMs) {
  g_stopHandler = handler;
  g_graceMs = graceMs;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void StopHandled() { g_handled = true; }

// Windows has no signal asking a program to read its settings again.
bool SetReloadHandler(void (*)()) { return false; }

}  // namespace platform
