// Threads and sleeping (win32/threads.cpp, posix/threads.cpp): a routine and one pointer, started
// joinable or detached, every one holding the library its code is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

using ThreadRoutine = uint32_t (*)(void* argument);
// A thread handle as a 32-bit value: a Win32 HANDLE, or our record of a pthread on POSIX. 0 = no
// thread.
using ThreadHandle = uintptr_t;

// The stack every thread of ours reserves, on both systems: ample for what our threads run, and
// small enough that thousands fit in a 32-bit process's address space beside the server's own
// work (the defaults, 1 MB on Windows and the 8 MB that glibc takes from the stack limit, would
// allow a couple of thousand and a few hundred).
constexpr size_t kThreadStackBytes = 256 * 1024;

// Every thread started here holds a reference on the library its code is in (none in a program),
// so that a host that unloads the library while the thread runs does not unmap code under it. On
// Windows the thread drops it as it ends (FreeLibraryAndExitThread), and the library goes with the
// last one. POSIX has no such call: the reference goes when the thread is joined (WaitThread), and
// a thread nobody joins keeps the library mapped until the process ends.
#ifdef _WIN32
constexpr bool kThreadsLetGoOfTheirLibrary = true;
#else
constexpr bool kThreadsLetGoOfTheirLibrary = false;
#endif

// Starts a thread that can be waited for (CreateThread on Windows). Returns 0 on failure.
ThreadHandle StartThread(ThreadRoutine routine, void* argument);
// Starts a thread that nobody waits for (_beginthreadex on Windows); its handle is released at
// once.
bool StartDetachedThread(ThreadRoutine routine, void* argument);
// WaitThread's time-out that never ends.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
// Waits up to `timeoutMs` (kWaitForever: without bound) for the thread to end. True when it has
// ended; the handle is then released. False: it still runs, and the handle is still the caller's.
bool WaitThread(ThreadHandle thread, uint32_t timeoutMs);
// Gives up the handle: the thread runs on, its resources go when it ends.
void ReleaseThread(ThreadHandle thread);

// What std::thread is to C++ code, on StartThread's terms: the stack above and the library
// reference. The tools' threads are these, not std::thread, whose stack is the run-time's default
// (the program's 2 MB on Windows, glibc's 8 MB). The function runs on the new thread; an exception
// that leaves it ends the program, as from a std::thread. Every member from the owner's thread.
class Thread {
 public:
  Thread() = default;
  // Joins the thread unless it was joined or detached.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread. False when no thread could be started (`body` never runs) or
  // when this Thread still holds one, neither joined nor detached.
  bool Start(std::function<void()> body);
  // True from a successful Start until Join or Detach.
  bool Joinable() const { return handle_ != 0; }
  // Waits until the thread has ended; nothing when it is not Joinable.
  void Join();
  // Lets the thread run on by itself; its resources go when it ends.
  void Detach();

 private:
  ThreadHandle handle_ = 0;
};

void SleepMs(uint32_t milliseconds);

}  // namespace platform
