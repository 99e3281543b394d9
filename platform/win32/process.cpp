#include "platform/process.h"

#include <windows.h>

#include <cstdio>

#include "platform/testing.h"

namespace platform {
namespace {
HANDLE Handle(uintptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
void CloseHandleField(uintptr_t& handle) {
  if (handle != 0) CloseHandle(Handle(handle));
  handle = 0;
}
// One argument as the C run-time's command-line parser reads it back: backslashes are literal
// except before a quote, so those before a quote (and before the closing quote) are doubled.
std::string Quote(const std::string& argument) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}
}  // namespace

std::string ExecutableDirectory() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return ".\\";
  std::string text(path, n);
  return text.substr(0, text.find_last_of("\\/") + 1);
}

std::string ExecutablePath() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

ChildProcess StartChildProcess(const std::vector<std::string>& arguments) {
  ChildProcess child;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (arguments.empty() || !CreatePipe(&inRead, &inWrite, &inherit, 0)) return child;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    CloseHandle(inRead);
    CloseHandle(inWrite);
    return child;
  }
  // Only the child's ends are inherited, so that the child sees the end of its input when we close.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  std::string commandLine;
  for (const std::string& argument : arguments) {
    commandLine += (commandLine.empty() ? "" : " ") + Quote(argument);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  PROCESS_INFORMATION info = {};
  BOOL started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &info);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!started) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    return child;
  }
  child.thread = reinterpret_cast<uintptr_t>(info.hThread);
  child.process = reinterpret_cast<uintptr_t>(info.hProcess);
  // The reader's own handle: WaitChildProcess releases `process` while the reader may still run.
  HANDLE ended = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &ended, SYNCHRONIZE,
                      FALSE, 0)) {
    child.ended = reinterpret_cast<uintptr_t>(ended);
  }
  child.input = reinterpret_cast<uintptr_t>(inWrite);
  child.output = reinterpret_cast<uintptr_t>(outRead);
  return child;
}

int WriteChildInput(ChildProcess& child, const void* data, int length) {
  DWORD written = 0;
  if (child.input == 0 || !WriteFile(Handle(child.input), data, length, &written, nullptr))
    return -1;
  return static_cast<int>(written);
}

void CloseChildInput(ChildProcess& child) { CloseHandleField(child.input); }

int ReadChildOutput(ChildProcess& child, void* buffer, int length) {
  if (child.output == 0) return -1;
  const HANDLE pipe = Handle(child.output);
  // Without a sign of the child's end, the pipe's end is the only one.
  for (bool endedBefore = false;;) {
    DWORD available = 0;
    if (child.ended != 0 && !PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    if (child.ended == 0 || available > 0) {
      DWORD read = 0;
      DWORD wanted = static_cast<DWORD>(length);
      if (child.ended != 0 && available < wanted) wanted = available;
      if (!ReadFile(pipe, buffer, wanted, &read, nullptr)) {
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
      }
      return static_cast<int>(read);
    }
    // Empty after the child had ended: everything it wrote has been read.
    if (endedBefore) return 0;
    endedBefore = WaitForSingleObject(Handle(child.ended), 10) == WAIT_OBJECT_0;
  }
}

void CloseChildOutput(ChildProcess& child) {
  CloseHandleField(child.output);
  CloseHandleField(child.ended);
}

bool WaitChildProcess(ChildProcess& child, uint32_t timeoutMs, int* exitCode) {
  if (child.process == 0 ||
      WaitForSingleObject(Handle(child.process), timeoutMs) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(Handle(child.process), &code);
  if (exitCode != nullptr) *exitCode = static_cast<int>(code);
  CloseHandleField(child.process);
  CloseHandleField(child.thread);
  return true;
}

void KillChildProcess(ChildProcess& child) {
  if (child.process == 0) return;
  TerminateProcess(Handle(child.process), 137);
  WaitForSingleObject(Handle(child.process), INFINITE);
  CloseHandleField(child.process);
  CloseHandleField(child.thread);
}

int64_t ChildThreadProcessorMs(const ChildProcess& child) {
  // Wine keeps these current for another process's threads (read from the kernel), while its
  // GetProcessTimes for another process does not.
  FILETIME created, exited, kernel, user;
  if (child.thread == 0 || !GetThreadTimes(Handle(child.thread), &created, &exited, &kernel, &user))
    return -1;
  auto hundredNs = [](const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (hundredNs(kernel) + hundredNs(user)) / 10000;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

void EndProcess(int exitCode) {
  std::fflush(nullptr);
  // Not ExitProcess: after killing the other threads it still runs every library's detach and
  // thread-local teardown, which nothing of ours needs here, and under load and emulation such an
  // end crashed more often than a plain termination.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  ExitProcess(static_cast<UINT>(exitCode));  // not reached; keeps the function noreturn
}

int RunProgram(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return -1;
  std::string commandLine;
  for (const std::string& argument : arguments) {
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += Quote(argument);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process.hProcess, &code) != 0;
  CloseHandle(process.hProcess);
  return known ? static_cast<int>(code) : -1;
}

bool LimitOpenFilesForTesting(uint32_t) { return false; }

}  // namespace platform
