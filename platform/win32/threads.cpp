#include "platform/threads.h"

// windows.h first: the headers after it need its types.
// clang-format off
#include <windows.h>
#include <process.h>
#include <tlhelp32.h>
// clang-format on

#include <new>

#include "platform/testing.h"

namespace platform {
namespace {

// The library this code is linked into, with one more reference on it, so that a host's
// FreeLibrary cannot unmap code a thread of ours still runs; null in a program, which is never
// unloaded.
HMODULE HoldThisModule() {
  const LPCSTR here = reinterpret_cast<LPCSTR>(&HoldThisModule);
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          here, &module) ||
      module == GetModuleHandleA(nullptr)) {
    return nullptr;
  }
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, here, &module) ? module
                                                                                   : nullptr;
}

struct Start {
  ThreadRoutine routine;
  void* argument;
  HMODULE module;
};

// The thread drops its own reference on its way out, as the last thing it does:
// FreeLibraryAndExitThread never returns into the library it may unload.
DWORD Run(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  const DWORD result = start.routine(start.argument);
  if (start.module != nullptr) FreeLibraryAndExitThread(start.module, result);
  return result;
}

DWORD WINAPI CreateThreadEntry(LPVOID p) { return Run(p); }
unsigned __stdcall BeginThreadEntry(void* p) { return Run(p); }

Start* NewStart(ThreadRoutine routine, void* argument) {
  Start* start = new (std::nothrow) Start{routine, argument, nullptr};
  if (start != nullptr) start->module = HoldThisModule();
  return start;
}

void DropStart(Start* start) {
  if (start->module != nullptr) FreeLibrary(start->module);
  delete start;
}
}  // namespace

ThreadHandle StartThread(ThreadRoutine routine, void* argument) {
  Start* start = NewStart(routine, argument);
  if (start == nullptr) return 0;
  HANDLE thread = CreateThread(nullptr, kThreadStackBytes, CreateThreadEntry, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) DropStart(start);
  return reinterpret_cast<ThreadHandle>(thread);
}

bool StartDetachedThread(ThreadRoutine routine, void* argument) {
  Start* start = NewStart(routine, argument);
  if (start == nullptr) return false;
  uintptr_t thread = _beginthreadex(nullptr, kThreadStackBytes, BeginThreadEntry, start,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    DropStart(start);
    return false;
  }
  // Nobody waits for a detached thread; keeping its handle would leak one per thread.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

// WaitForSingleObject takes the same value for no bound.
static_assert(kWaitForever == INFINITE, "kWaitForever is Windows' INFINITE");

bool WaitThread(ThreadHandle thread, uint32_t timeoutMs) {
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(thread), timeoutMs) != WAIT_OBJECT_0) {
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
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

int ProcessHandleCount() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

int64_t ProcessHeapBytes() {
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  int64_t bytes = 0;
  for (DWORD i = 0; i < count && i < 64; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry;
    entry.lpData = nullptr;
    while (HeapWalk(heaps[i], &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) bytes += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return bytes;
}

}  // namespace platform
