/*
 * Runs a child process for a test and talks to the plug-in over TCP. A reader thread moves the
 * child's output into a string under a mutex and signals each growth. The waits sleep on that
 * signal or on the process in short slices, and after each slice ask whether the child progressed,
 * which restarts the quiet period. The mutex guards the output and its end mark; the progress
 * marks have no lock and belong to the thread that waits. WaitForExit joins the reader, so output
 * fetched after it is complete.
 */
#include "tests/e2e/child_program.h"

#include <chrono>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "tests/support/progress_wait.h"

namespace e2e {

constexpr uint32_t kLoopback = 0x7F000001u;

std::string BuiltFile(const std::string& fileName) {
  // Nothing is put between the two parts, so the directory has to end in its separator.
  return platform::ExecutableDirectory() + fileName;
}

ChildProgram::~ChildProgram() {
  // The kill comes first because the reader may be blocked in a read that lasts as long as the
  // child. The output is closed only after the join, so it never closes under a running read.
  platform::KillChildProcess(child_);
  if (reader_.joinable()) reader_.join();
  platform::CloseChildInput(child_);
  platform::CloseChildOutput(child_);
}

bool ChildProgram::Start(const std::vector<std::string>& commandLine) {
  child_ = platform::StartChildProcess(commandLine);
  if (child_.process == 0) return false;
  reader_ = std::thread([this] { Read(); });
  return true;
}

void ChildProgram::Read() {
  char buffer[4096];
  int n;
  // The read blocks outside the lock, so Output and the waits can go on meanwhile.
  while ((n = platform::ReadChildOutput(child_, buffer, sizeof buffer)) > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, static_cast<size_t>(n));
    grew_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Marks the end of the output, not the exit of the process. It is set under the lock so that a
  // waiter cannot miss it between its check and its sleep.
  ended_ = true;
  grew_.notify_all();
}

void ChildProgram::SendLine(const std::string& line) {
  const std::string text = line + "\n";
  platform::WriteChildInput(child_, text.data(), static_cast<int>(text.size()));
}

void ChildProgram::CloseInput() { platform::CloseChildInput(child_); }

// The waits follow the program's progress (tests/support/progress_wait.h): `timeoutMs` counts from
// the last output it printed or the last processor time its first thread used, up to
// kProgressLimit times as long in all.
using testing_support::kProgressLimit;
constexpr auto kSlice = std::chrono::milliseconds(200);

bool ChildProgram::Progressed() {
  const size_t size = OutputSize();
  const int64_t processorMs = platform::ChildThreadProcessorMs(child_);
  const bool progressed = size != seenSize_ || processorMs > seenProcessorMs_;
  seenSize_ = size;
  // Keeps the highest reading, so a lower one neither counts as progress nor makes a later one
  // count twice. From the initial -1, a first reading of 0 counts.
  if (processorMs > seenProcessorMs_) seenProcessorMs_ = processorMs;
  return progressed;
}

bool ChildProgram::WaitForOutput(const std::string& text, uint32_t timeoutMs, size_t from) {
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs) * kProgressLimit;
  // Takes in earlier progress, so that only what happens during this wait restarts the quiet
  // period.
  Progressed();
  for (auto quiet = Clock::now();;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const size_t size = output_.size();
      // The slice bounds the sleep, because processor time raises no signal and has to be polled.
      grew_.wait_for(lock, kSlice, [&] {
        return output_.find(text, from) != std::string::npos || ended_ || output_.size() != size;
      });
      // Checked before ended_, so text in the program's last output still counts.
      if (output_.find(text, from) != std::string::npos) return true;
      if (ended_) return false;
    }
    // Runs after the lock's block, since OutputSize takes the same non-recursive mutex. With a
    // timeoutMs of 2000, a child computing silently for 8 seconds keeps moving `quiet` forward,
    // while a sleeping one is given up after about 2 seconds.
    if (Progressed()) quiet = Clock::now();
    const auto now = Clock::now();
    if (now - quiet > std::chrono::milliseconds(timeoutMs) || now >= giveUp) return false;
  }
}

int ChildProgram::WaitForExit(uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs) * kProgressLimit;
  int code = -1;
  bool ended = false;
  Progressed();
  // In slices, so that output printed meanwhile (the steps of a quit) extends the wait.
  for (auto quiet = Clock::now(); !ended && child_.process != 0;) {
    if (Progressed()) quiet = Clock::now();
    ended = platform::WaitChildProcess(child_, 200, &code);
    if (!ended &&
        (Clock::now() - quiet > std::chrono::milliseconds(timeoutMs) || Clock::now() >= giveUp)) {
      break;
    }
  }
  // Also reached when no program was started, which gives -1.
  if (!ended) {
    platform::KillChildProcess(child_);
    code = -1;
  }
  if (reader_.joinable()) reader_.join();  // the output is complete once the program has ended
  return code;
}

std::string ChildProgram::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

size_t ChildProgram::OutputSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_.size();
}

int RunProgram(const std::vector<std::string>& commandLine, uint32_t timeoutMs,
               std::string* output) {
  ChildProgram program;
  if (!program.Start(commandLine)) return -1;
  // A program that reads its input to the end would otherwise wait for more.
  program.CloseInput();
  const int code = program.WaitForExit(timeoutMs);
  *output = program.Output();
  return code;
}

LineClient::LineClient() { platform::NetStartup(); }

LineClient::~LineClient() {
  // The member's destructor runs only after this body, so the connection is closed here, ahead of
  // the network cleanup.
  Close();
  platform::NetCleanup();
}

bool LineClient::Connect(uint32_t timeoutMs) {
  // Counts only the pauses; time spent connecting comes on top. A timeoutMs of 250 allows three
  // attempts (0, 100, 200), and 0 still allows one.
  for (uint32_t waited = 0; waited <= timeoutMs; waited += 100) {
    if (connection_.Connect(kLoopback, kvtbridge::kPort, 5000)) return true;
    platform::SleepMs(100);
  }
  return false;
}

bool LineClient::ConnectFrom(uint32_t from, uint32_t to) {
  return connection_.Connect(to, kvtbridge::kPort, 5000, from);
}

std::string LineClient::Command(const std::string& line, uint32_t timeoutMs) {
  connection_.Send(line + "\n");
  connection_.SetReceiveTimeout(timeoutMs);
  using Outcome = kvtclient::LineConnection::Outcome;
  std::string reply;
  const Outcome outcome = connection_.ReadLine(&reply);
  if (outcome == Outcome::Line) return reply;
  // Any outcome other than a line or a time-out is reported as an ended connection.
  return outcome == Outcome::TimedOut ? "(no reply)" : "(connection ended)";
}

std::string LineClient::PollFor(const std::string& line, const std::string& expected,
                                uint32_t timeoutMs) {
  std::string reply;
  for (uint32_t waited = 0; waited <= timeoutMs; waited += 100) {
    // Uses Command's default 5000 ms reply time-out, which is not counted in `waited`.
    reply = Command(line);
    if (reply == expected) break;
    platform::SleepMs(100);
  }
  return reply;
}

void LineClient::Close() { connection_.Close(); }

}  // namespace e2e
