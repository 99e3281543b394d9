/*
 * Prints the simulated server's messages, holding one lock for the whole line so that calls from
 * different threads do not mix, and puts a time in front once SayWithTimestamps has been called.
 */
#include "tools/xrs-sim/console.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace xrs_sim {
namespace {
std::atomic<bool> g_timestamps{false};
}  // namespace

void SayWithTimestamps() { g_timestamps = true; }

void Say(const char* format, ...) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (g_timestamps) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    // 1500042 microseconds print as [1.500042]; the zero padding keeps small remainders right.
    std::fprintf(stdout, "[%lld.%06lld] ", us / 1000000, us % 1000000);
  }
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace xrs_sim
