// Threads and sleeping (win32/threads.cpp, posix/threads.cpp): a routine and one pointer, started
// joinable or detached, every one holding the library its code is in.
#pragma once

#include <cstddef>
#include <cstdint>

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
// Waits up to `timeoutMs` for the thread to end. True when it has ended; the handle is then
// released. False: it still runs, and the handle is still the caller's.
bool WaitThread(ThreadHandle thread, uint32_t timeoutMs);
// Gives up the handle: the thread runs on, its resources go when it ends.
void ReleaseThread(ThreadHandle thread);
void SleepMs(uint32_t milliseconds);

}  // namespace platform
