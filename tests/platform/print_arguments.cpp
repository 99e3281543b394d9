// Prints each argument it was given between brackets, one per line, and exits with their number:
// the far side of the process tests, which check that arguments arrive as they were passed.
// With "--compute MS" or "--sleep MS" it is instead the far side of the waits' progress tests: it
// prints "started", then computes (or sleeps) for MS milliseconds without a word, then prints
// "done".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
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
