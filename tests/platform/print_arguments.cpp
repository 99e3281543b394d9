// Prints each argument it was given between brackets, one per line, and exits with their number:
// the far side of the process tests, which check that arguments arrive as they were passed.
// With "--compute MS" or "--sleep MS" it is instead the far side of the waits' progress tests: it
// prints "started", then computes (or sleeps) for MS milliseconds without a word, then prints
// "done".
// With "--end-while-throwing" it is the far side of EndProcess's test: a thread throws and catches
// plain texts without pause while the program ends through platform::EndProcess with code 7.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--end-while-throwing") == 0) {
    static std::atomic<bool> thrown{false};
    std::thread([] {
      for (;;) {
        try {
          throw "thrown";
        } catch (const char*) {
          thrown = true;
        }
      }
    }).detach();
    while (!thrown) std::this_thread::yield();
    platform::EndProcess(7);
  }
  if (argc == 3 &&
      (std::strcmp(argv[1], "--compute") == 0 || std::strcmp(argv[1], "--sleep") == 0)) {
    std::printf("started\n");
    std::fflush(stdout);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[2]));
    if (argv[1][2] == 's') std::this_thread::sleep_until(until);
    for (volatile unsigned long spins = 0; std::chrono::steady_clock::now() < until;) ++spins;
    std::printf("done\n");
    return 0;
  }
  for (int i = 1; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  return argc - 1;
}
