// Prints each argument it was given between brackets, one per line, and exits with their number:
// the far side of the process tests, which check that arguments arrive as they were passed.
// With "--compute MS" or "--sleep MS" it is instead the far side of the waits' progress tests: it
// prints "started", then computes (or sleeps) for MS milliseconds without a word, then prints
// "done".
// With "--end-while-throwing" it is the far side of EndProcess's test: a thread throws and catches
// plain texts without pause while the program ends through platform::EndProcess with code 7.
// With "--leave-holder" it starts itself with "--hold", which inherits its output and input, prints
// "left" and ends; the holder prints "held" and ends once its input ends (or after 60 s): the far
// side of the test that a child's output ends with the child, not with the last holder of the pipe.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {
void LeaveHolder(const char* self) {
#ifdef _WIN32
  std::string commandLine = std::string("\"") + self + "\" --hold";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    std::exit(2);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
#else
  if (::fork() == 0) {
    ::execl(self, self, "--hold", static_cast<char*>(nullptr));
    ::_exit(2);
  }
#endif
}

[[noreturn]] void Held() {
  std::printf("held\n");
  std::fflush(stdout);
  std::_Exit(0);
}
}  // namespace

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
  if (argc == 2 && std::strcmp(argv[1], "--leave-holder") == 0) {
    LeaveHolder(argv[0]);
    std::printf("left\n");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--hold") == 0) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      Held();
    }).detach();
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    Held();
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
