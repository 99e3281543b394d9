#include "platform/locks.h"

#include <windows.h>

namespace platform {
namespace {
static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) <= alignof(void*));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*) &&
              alignof(CONDITION_VARIABLE) <= alignof(void*));

PSRWLOCK Srw(void** p) { return reinterpret_cast<PSRWLOCK>(p); }
PCONDITION_VARIABLE Cv(void** p) { return reinterpret_cast<PCONDITION_VARIABLE>(p); }
}  // namespace

void Mutex::lock() { AcquireSRWLockExclusive(Srw(&srwLock_)); }
bool Mutex::try_lock() { return TryAcquireSRWLockExclusive(Srw(&srwLock_)) != 0; }
void Mutex::unlock() { ReleaseSRWLockExclusive(Srw(&srwLock_)); }

void ConditionVariable::notify_one() { WakeConditionVariable(Cv(&condition_)); }
void ConditionVariable::notify_all() { WakeAllConditionVariable(Cv(&condition_)); }

void ConditionVariable::WaitMs(std::unique_lock<Mutex>& lock, uint32_t ms) {
  // A timeout or a spurious wake-up both return with the lock held again; the caller's loop tells
  // them apart by its condition.
  SleepConditionVariableSRW(Cv(&condition_), Srw(&lock.mutex()->srwLock_), ms, 0);
}

}  // namespace platform
