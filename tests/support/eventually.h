// Waiting in tests for something another thread or program does, by polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/threads.h"

namespace testing_support {

// Polls `condition` until it holds or `timeoutMs` has passed; true when it held.
inline bool Eventually(const std::function<bool()>& condition, uint32_t timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::SleepMs(10);
  }
  return true;
}

}  // namespace testing_support
