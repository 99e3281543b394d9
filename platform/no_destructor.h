// NoDestructor<T>: a process-wide object built in place on first use of its definition and never
// destroyed. For locks that threads of ours may still take while the process exits: a program's
// exit destroys static objects before the system ends its other threads, so a destroyed mutex
// would be locked. No heap either, so an unloaded library leaves no allocation behind.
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
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
