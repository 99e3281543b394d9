// A lock and a condition variable that hold no memory beyond their own bytes: the plug-ins' locks.
// On Windows the plug-ins are built with the tool chain's win32 threads flavour, which has no
// std::mutex (the posix flavour's allocates a lock's state at first use and never frees it, so
// each load and unload of a plug-in would lose it); Windows' slim reader/writer lock and condition
// variable serve, which need neither a constructor call nor a destructor. POSIX keeps the standard
// ones.
//
// The member names are the standard library's, so that std::lock_guard and std::unique_lock take
// a Mutex as they take a std::mutex.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#ifndef _WIN32
#include <condition_variable>
#endif

namespace platform {

class Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  friend class ConditionVariable;
#ifdef _WIN32
  void* srwLock_ = nullptr;  // an SRWLOCK, which SRWLOCK_INIT sets to all zero
#else
  std::mutex mutex_;
#endif
};

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void notify_one();
  void notify_all();

  // A single wait of the system's is at most this long (Windows' INFINITE is all ones); longer
  // timeouts wait again.
  static constexpr int64_t kLongestWaitMs = 0x7FFFFFFF;

  // Waits until `ready()` holds, or until `timeout` has passed; returns what `ready()` gave last.
  // `lock` holds its mutex before and after.
  template <typename Rep, typename Period, typename Ready>
  bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> timeout,
                Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      // Rounded up, so that the wait never ends before the deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ready();
      // A wait may end early (a spurious wake-up, the system's rounding); the loop waits again
      // for what is left.
      WaitMs(lock, static_cast<uint32_t>(std::min<int64_t>(left.count(), kLongestWaitMs)));
    }
    return true;
  }

 private:
  void WaitMs(std::unique_lock<Mutex>& lock, uint32_t ms);
#ifdef _WIN32
  void* condition_ = nullptr;  // a CONDITION_VARIABLE, which CONDITION_VARIABLE_INIT sets to zero
#else
  std::condition_variable condition_;
#endif
};

}  // namespace platform
