#include "platform/threads.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "platform/testing.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of the heap (its header ships with clang, not with GCC).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace platform {
namespace {

// The shared library this code is linked into, with one more reference on it, so that a host's
// dlclose cannot unmap code a thread of ours still runs; null in a program, which is never
// unloaded.
void* HoldThisLibrary() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&HoldThisLibrary), &info) == 0 ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  void* self = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  void* program = ::dlopen(nullptr, RTLD_NOW);
  if (self != nullptr && self == program) {
    ::dlclose(self);
    self = nullptr;
  }
  if (program != nullptr) ::dlclose(program);
  return self;
}

void LetGoOfLibrary(void* library) {
  if (library != nullptr) ::dlclose(library);
}

struct Start {
  ThreadRoutine routine;
  void* argument;
};

// What a joinable thread's handle points to. POSIX has no FreeLibraryAndExitThread: a thread
// cannot drop the last reference to the code it runs, so whoever joins it drops the thread's.
struct Joinable {
  pthread_t id;
  void* library;
};

void* Trampoline(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  start.routine(start.argument);
  return nullptr;
}

bool Spawn(ThreadRoutine routine, void* argument, pthread_t* id) {
  Start* start = new (std::nothrow) Start{routine, argument};
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  const int result = pthread_create(id, &attributes, Trampoline, start);
  pthread_attr_destroy(&attributes);
  if (result != 0) delete start;
  return result == 0;
}
}  // namespace

ThreadHandle StartThread(ThreadRoutine routine, void* argument) {
  Joinable* thread = new (std::nothrow) Joinable{pthread_t(), HoldThisLibrary()};
  if (thread == nullptr) return 0;
  if (!Spawn(routine, argument, &thread->id)) {
    LetGoOfLibrary(thread->library);
    delete thread;
    return 0;
  }
  return reinterpret_cast<ThreadHandle>(thread);
}

bool StartDetachedThread(ThreadRoutine routine, void* argument) {
  // Nobody joins it, so the reference is never dropped: the library stays mapped for good if it
  // is unloaded while this thread runs, which is better than a crash.
  void* library = HoldThisLibrary();
  pthread_t id;
  if (!Spawn(routine, argument, &id)) {
    LetGoOfLibrary(library);
    return false;
  }
  pthread_detach(id);
  return true;
}

bool WaitThread(ThreadHandle handle, uint32_t timeoutMs) {
  Joinable* thread = reinterpret_cast<Joinable*>(handle);
  int joined;
  if (timeoutMs == kWaitForever) {
    joined = pthread_join(thread->id, nullptr);
  } else {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    joined = pthread_timedjoin_np(thread->id, nullptr, &deadline);
  }
  if (joined != 0) return false;
  LetGoOfLibrary(thread->library);
  delete thread;
  return true;
}

void ReleaseThread(ThreadHandle handle) {
  Joinable* thread = reinterpret_cast<Joinable*>(handle);
  // The thread keeps its reference on the library, as a detached one does.
  pthread_detach(thread->id);
  delete thread;
}

void SleepMs(uint32_t milliseconds) {
  timespec delay{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

namespace {
// Entries of a /proc directory, the one open to read it not counted.
int CountEntries(const char* path, int own) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - own;
}
}  // namespace

int ProcessThreadCount() { return CountEntries("/proc/self/task", 0); }
int ProcessHandleCount() { return CountEntries("/proc/self/fd", 1); }

int64_t ProcessHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace platform
