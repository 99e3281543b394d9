#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/testing.h"
#include "platform/threads.h"

extern char** environ;

namespace platform {
namespace {
// Descriptors are kept as descriptor + 1, so that 0 means none.
int Fd(uintptr_t handle) { return static_cast<int>(handle) - 1; }
void CloseHandleField(uintptr_t& handle) {
  if (handle != 0) ::close(Fd(handle));
  handle = 0;
}
}  // namespace

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string text(path, static_cast<size_t>(n));
  return text.substr(0, text.rfind('/') + 1);
}

std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n <= 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

ChildProcess StartChildProcess(const std::vector<std::string>& arguments) {
  ChildProcess child;
  int in[2], out[2];
  if (arguments.empty() || ::pipe2(in, O_CLOEXEC) != 0) return child;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return child;
  }
  // A child that has ended must show up as a failed write, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return child;
  }
  child.process = static_cast<uintptr_t>(pid);
#ifdef SYS_pidfd_open
  // The reader's own sign of the child's end, readable once it has ended, reaped or not.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (ended >= 0) {
    ::fcntl(ended, F_SETFD, FD_CLOEXEC);
    child.ended = static_cast<uintptr_t>(ended) + 1;
  }
#endif
  child.input = static_cast<uintptr_t>(in[1]) + 1;
  child.output = static_cast<uintptr_t>(out[0]) + 1;
  return child;
}

int WriteChildInput(ChildProcess& child, const void* data, int length) {
  if (child.input == 0) return -1;
  ssize_t n;
  do {
    n = ::write(Fd(child.input), data, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

void CloseChildInput(ChildProcess& child) { CloseHandleField(child.input); }

int ReadChildOutput(ChildProcess& child, void* buffer, int length) {
  if (child.output == 0) return -1;
  // Without a sign of the child's end (a kernel without pidfds), the pipe's end is the only one.
  for (bool endedBefore = false; child.ended != 0;) {
    pollfd watched[2] = {{Fd(child.output), POLLIN, 0}, {Fd(child.ended), POLLIN, 0}};
    const int ready = ::poll(watched, endedBefore ? 1 : 2, endedBefore ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (watched[0].revents != 0) break;  // data, or the pipe's end
    // Nothing left after the child had ended: everything it wrote has been read.
    if (endedBefore) return 0;
    endedBefore = watched[1].revents != 0;
  }
  ssize_t n;
  do {
    n = ::read(Fd(child.output), buffer, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

void CloseChildOutput(ChildProcess& child) {
  CloseHandleField(child.output);
  CloseHandleField(child.ended);
}

bool WaitChildProcess(ChildProcess& child, uint32_t timeoutMs, int* exitCode) {
  if (child.process == 0) return false;
  for (uint32_t waited = 0;; waited += 10) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(child.process), &status, WNOHANG) > 0) {
      child.process = 0;
      if (exitCode != nullptr) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      return true;
    }
    if (waited >= timeoutMs) return false;
    SleepMs(10);
  }
}

void KillChildProcess(ChildProcess& child) {
  if (child.process == 0) return;
  ::kill(static_cast<pid_t>(child.process), SIGKILL);
  ::waitpid(static_cast<pid_t>(child.process), nullptr, 0);
  child.process = 0;
}

int64_t ChildThreadProcessorMs(const ChildProcess& child) {
  if (child.process == 0) return -1;
  // The first thread's task has the process's id; utime and stime are the 14th and 15th fields,
  // counted after the command name, which may hold spaces and parentheses.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(child.process),
                static_cast<int>(child.process));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* fields = std::strrchr(text, ')');
  unsigned long long user = 0, system = 0;
  if (fields == nullptr ||
      std::sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    return -1;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<int64_t>((user + system) * 1000 / ticks) : -1;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

int RunProgram(const std::vector<std::string>& arguments) {
  // Where posix_spawn forks (as under an emulator), a program that cannot be run would only show
  // as the child's exit code 127.
  if (arguments.empty() || ::access(arguments[0].c_str(), X_OK) != 0) return -1;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void EndProcess(int exitCode) { std::exit(exitCode); }

bool LimitOpenFilesForTesting(uint32_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace platform
