#include "platform/locks.h"

namespace platform {

void Mutex::lock() { mutex_.lock(); }
bool Mutex::try_lock() { return mutex_.try_lock(); }
void Mutex::unlock() { mutex_.unlock(); }

void ConditionVariable::notify_one() { condition_.notify_one(); }
void ConditionVariable::notify_all() { condition_.notify_all(); }

void ConditionVariable::WaitMs(std::unique_lock<Mutex>& lock, uint32_t ms) {
  // The standard condition variable waits on the std::mutex inside; `lock` keeps owning it.
  std::unique_lock<std::mutex> inner(lock.mutex()->mutex_, std::adopt_lock);
  condition_.wait_for(inner, std::chrono::milliseconds(ms));
  inner.release();
}

}  // namespace platform
