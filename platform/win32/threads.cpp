#include <windows.h>
#include <process.h>
#include <tlhelp32.h>

#include <new>

#include "platform/platform.h"

namespace platform {
namespace {
struct Start {
  ThreadRoutine routine;
  void* argument;
};

DWORD WINAPI CreateThreadEntry(LPVOID p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return start.routine(start.argument);
}

unsigned __stdcall BeginThreadEntry(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return start.routine(start.argument);
}
}  // namespace

ThreadHandle StartThread(ThreadRoutine routine, void* argument) {
  Start* start = new (std::nothrow) Start{routine, argument};
  if (start == nullptr) return 0;
  HANDLE thread = CreateThread(nullptr, kThreadStackBytes, CreateThreadEntry, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) delete start;
  return reinterpret_cast<ThreadHandle>(thread);
}

bool StartDetachedThread(ThreadRoutine routine, void* argument) {
  Start* start = new (std::nothrow) Start{routine, argument};
  if (start == nullptr) return false;
  uintptr_t thread = _beginthreadex(nullptr, kThreadStackBytes, BeginThreadEntry, start,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  // Nobody waits for a detached thread; keeping its handle would leak one per thread.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

bool WaitThread(ThreadHandle thread, uint32_t timeoutMs) {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(thread), timeoutMs) == WAIT_OBJECT_0;
}

void ReleaseThread(ThreadHandle thread) { CloseHandle(reinterpret_cast<HANDLE>(thread)); }

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

int ProcessThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace platform
