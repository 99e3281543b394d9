// This process and the programs it starts (win32/process.cpp, posix/process.cpp): its folder, its
// id and its end, and child programs on pipes (tools and end-to-end tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The folder of the running program, ending in its separator.
std::string ExecutableDirectory();
// The running program's file (kvt-hub runs itself for a step of its own); empty when unknown.
std::string ExecutablePath();

// A child program whose standard input and output (with standard error) are pipes to this process.
struct ChildProcess {
  uintptr_t process = 0;  // process handle (Windows) or pid (POSIX); 0 = none
  uintptr_t input = 0;    // write end of the child's standard input, 0 once closed
  uintptr_t output = 0;   // read end of the child's standard output and error
  uintptr_t thread = 0;   // its first thread (Windows: a handle; POSIX: unused, the pid serves)
  uintptr_t ended = 0;    // the reader's own sign of the child's end: a process handle (Windows)
                          // or a pidfd + 1 (Linux); 0 where there is none
};
// Starts `arguments[0]` with the given arguments. `process` is 0 when it could not be started.
ChildProcess StartChildProcess(const std::vector<std::string>& arguments);
// Bytes written, or -1.
int WriteChildInput(ChildProcess& child, const void* data, int length);
// The child then sees the end of its input.
void CloseChildInput(ChildProcess& child);
// Blocks until output arrives: bytes read, 0 at the end, -1 on error. The end is the child's own
// end once everything it wrote is read, even while a process it started (or that Wine started on
// its behalf) still holds the pipe and would keep it open for good.
int ReadChildOutput(ChildProcess& child, void* buffer, int length);
// Call only when no thread is reading any more.
void CloseChildOutput(ChildProcess& child);
// Waits up to `timeoutMs` for the child to end; true with its exit code when it has, and the
// process is released (`process` becomes 0).
bool WaitChildProcess(ChildProcess& child, uint32_t timeoutMs, int* exitCode);
// Ends the child at once if it still runs, and releases the process. The pipes stay open: a reader
// sees the end of the output, then the owner closes them.
void KillChildProcess(ChildProcess& child);
// Processor time (user and system, in milliseconds) that the child's first thread has used so far;
// -1 when it cannot be read or the child is released. Waits count it as progress: a program busy
// making a window or unloading a library prints nothing meanwhile. Only the first thread, so that
// another thread's polling cannot hide a first thread that waits for ever.
int64_t ChildThreadProcessorMs(const ChildProcess& child);

uint32_t CurrentProcessId();
// Flushes the standard streams and ends this process with `exitCode`, other threads and all. On
// Windows the process is terminated at once, with no exit handlers and no library teardown: a
// statically linked program that returns from main while a thread still runs loses its exception
// tables to the exit handlers, and a throw on that thread then ends the program in std::terminate.
// On POSIX an ordinary exit, so that the leak check still runs.
[[noreturn]] void EndProcess(int exitCode);
// Runs a program (arguments[0] is its path), waits for it to end and returns its exit code; -1 when
// it could not be started.
int RunProgram(const std::vector<std::string>& arguments);

}  // namespace platform
