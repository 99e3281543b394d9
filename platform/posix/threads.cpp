#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {
namespace {
struct Start {
  ThreadRoutine routine;
  void* argument;
};

void* Trampoline(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  start.routine(start.argument);
  return nullptr;
}

ThreadHandle Spawn(ThreadRoutine routine, void* argument) {
  Start* start = new (std::nothrow) Start{routine, argument};
  if (start == nullptr) return 0;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  pthread_t id;
  const int result = pthread_create(&id, &attributes, Trampoline, start);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete start;
    return 0;
  }
  return static_cast<ThreadHandle>(id);
}
}  // namespace

ThreadHandle StartThread(ThreadRoutine routine, void* argument) { return Spawn(routine, argument); }

bool StartDetachedThread(ThreadRoutine routine, void* argument) {
  ThreadHandle thread = Spawn(routine, argument);
  if (thread == 0) return false;
  pthread_detach(static_cast<pthread_t>(thread));
  return true;
}

bool WaitThread(ThreadHandle thread, uint32_t timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_timedjoin_np(static_cast<pthread_t>(thread), nullptr, &deadline) == 0;
}

void ReleaseThread(ThreadHandle thread) { pthread_detach(static_cast<pthread_t>(thread)); }

void SleepMs(uint32_t milliseconds) {
  timespec delay{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

int ProcessThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace platform
