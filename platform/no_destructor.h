// NoDestructor<T>: a process-wide object built in place on first use of its definition and not
// destroyed while threads of ours may still use it. For locks that our threads may still take while
// the process exits: on POSIX a program's exit destroys static objects before its other threads
// end, so a destroyed mutex would be locked; there it is never destroyed (a POSIX lock holds no
// memory of its own). Windows destroys a library's static objects only when no thread runs its
// code: at a process's exit it ends the other threads first, and an unload comes after the last
// thread of ours has let go of the library (platform/threads.h). So there it is destroyed, and
// whatever its destructor gives back goes with the library. No heap of its own either way.
#pragma once

#include <new>
#include <utility>

namespace platform {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
#ifdef _WIN32
  ~NoDestructor() { get()->~T(); }
#endif
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
