// Real processes and a real TCP client for the end-to-end tests: a program started with pipes whose
// output is collected as it comes, and a line client for the remote-control port (on the tools'
// line connection, tools/kvt-client/line_connection.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tools/kvt-client/line_connection.h"

namespace e2e {

// A built program or library in the build's output folder, where the tests run from too.
std::string BuiltFile(const std::string& fileName);

class ChildProgram {
 public:
  ChildProgram() = default;
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Starts the program (a full path) with its arguments. False when it could not be started.
  bool Start(const std::vector<std::string>& commandLine);
  void SendLine(const std::string& line);
  void CloseInput();
  // Waits until `text` appears in the output after byte `from`; false when the program ended, or
  // made no progress (output, processor time) for `timeoutMs`, first.
  bool WaitForOutput(const std::string& text, uint32_t timeoutMs, size_t from = 0);
  // Exit code, or -1 when the program made no progress for `timeoutMs` and had not ended (it is
  // then ended).
  int WaitForExit(uint32_t timeoutMs);
  std::string Output();
  size_t OutputSize();

 private:
  void Read();
  // Whether the program printed or its first thread computed since the last call.
  bool Progressed();
  platform::ChildProcess child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string output_;
  bool ended_ = false;
  size_t seenSize_ = 0;  // progress as Progressed last saw it
  int64_t seenProcessorMs_ = -1;
};

// Runs a program to its end: its exit code (-1 when it had to be ended) and its output.
int RunProgram(const std::vector<std::string>& commandLine, uint32_t timeoutMs,
               std::string* output);

class LineClient {
 public:
  LineClient();
  ~LineClient();
  // Connects to 127.0.0.1:21685, retrying until `timeoutMs` (the plug-in listens a moment after
  // its start).
  bool Connect(uint32_t timeoutMs);
  // One connection from local address `from` to local address `to` (host byte order), port 21685.
  bool ConnectFrom(uint32_t from, uint32_t to);
  // Sends `line` and a line feed; the reply up to its line feed, or "(no reply)" after `timeoutMs`,
  // or "(connection ended)".
  std::string Command(const std::string& line, uint32_t timeoutMs = 5000);
  // Repeats `line` until the reply equals `expected` or `timeoutMs` passes; the last reply.
  std::string PollFor(const std::string& line, const std::string& expected, uint32_t timeoutMs);
  void Close();

 private:
  kvtclient::LineConnection connection_;
};

}  // namespace e2e
