#include "tools/xrs-sim/console.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace xrs_sim {

void Say(const char* format, ...) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace xrs_sim
