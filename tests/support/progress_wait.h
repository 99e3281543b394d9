// How a test waits on a program it started, in C++ (e2e::ChildProgram) and in Python
// (Child.wait_until in tests/support/xrs_harness.py, which reads the numbers below from this file):
// the policy's one home.
//
// A program progresses while it prints or uses processor time (making a window or unloading a
// library prints nothing, and takes long on a loaded or emulated machine). A wait ends when what
// it waits for happens, when the program has ended, when the program has shown no progress for the
// wait's no-progress time, or, progress or not, after kProgressLimit times that time in all. A
// program that only waits, silent, is given up on after the no-progress time.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace testing_support {

// The no-progress time of a native program, and of a Windows program under Wine (whose first start
// on a loaded machine takes longer).
constexpr uint32_t kNoProgressMs = 30000;
constexpr uint32_t kWineNoProgressMs = 60000;
constexpr uint32_t kProgressLimit = 10;

// XRS_TEST_TIMEOUT_SCALE (1 to 100) stretches every wait for slower runs still: scripts/race-check
// sets it when valgrind runs inside an emulated machine.
inline uint32_t TimeoutScale() {
  const char* text = std::getenv("XRS_TEST_TIMEOUT_SCALE");
  const long scale = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  return scale >= 1 && scale <= 100 ? static_cast<uint32_t>(scale) : 1;
}

// The no-progress time of the programs this test starts: the Windows build's run under Wine.
inline uint32_t NoProgressMs() {
#ifdef _WIN32
  return kWineNoProgressMs * TimeoutScale();
#else
  return kNoProgressMs * TimeoutScale();
#endif
}

}  // namespace testing_support
