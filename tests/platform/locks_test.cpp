// The plug-ins' lock and condition variable: what the listener's stop and end waits rely on.
#include "platform/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using std::chrono::milliseconds;

// The tests drive platform::Mutex through the standard lock guards and platform::ConditionVariable
// through wait_for with a condition. Whatever ends a wait, its result is the condition's value,
// and the lock is held again on return.
TEST(LocksTest, TryLockFailsWhileAnotherThreadHoldsTheLock) {
  platform::Mutex mutex;
  std::unique_lock<platform::Mutex> held(mutex);
  bool taken = true;
  // The attempt needs a second thread, because a try by the owner may succeed or be undefined,
  // depending on the kind of lock. The join makes it fine to read taken afterwards.
  std::thread([&] { taken = mutex.try_lock(); }).join();
  EXPECT_FALSE(taken);
  held.unlock();
  std::thread([&] {
    taken = mutex.try_lock();
    // The thread that took the lock has to release it, before it ends.
    if (taken) mutex.unlock();
  }).join();
  EXPECT_TRUE(taken);
}

TEST(LocksTest, AWaitThatNothingEndsGivesUpWithTheConditionFalseAndTheLockHeld) {
  platform::Mutex mutex;
  platform::ConditionVariable changed;
  std::unique_lock<platform::Mutex> lock(mutex);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(changed.wait_for(lock, milliseconds(50), [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(50));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(LocksTest, ANotifiedWaitEndsWithTheConditionTrue) {
  platform::Mutex mutex;
  platform::ConditionVariable changed;
  bool ready = false;
  std::atomic<bool> waiting{false};
  std::thread setter([&] {
    while (!waiting) std::this_thread::yield();
    // waiting is set while the main thread holds the lock, so this line blocks until wait_for lets
    // go of it. The notification therefore cannot come before the wait has begun.
    std::lock_guard<platform::Mutex> lock(mutex);
    ready = true;
    changed.notify_all();
  });
  std::unique_lock<platform::Mutex> lock(mutex);
  waiting = true;
  // Far longer than the setter needs: the wait ends on the notification, not on the time.
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(10), [&] { return ready; }));
  lock.unlock();
  setter.join();
}

TEST(LocksTest, AConditionAlreadyTrueReturnsAtOnceEvenWithNoTimeLeft) {
  platform::Mutex mutex;
  platform::ConditionVariable changed;
  std::unique_lock<platform::Mutex> lock(mutex);
  // The condition has to be checked before the time, or a wait of 0 ms would give up without
  // looking.
  EXPECT_TRUE(changed.wait_for(lock, milliseconds(0), [] { return true; }));
}

}  // namespace
