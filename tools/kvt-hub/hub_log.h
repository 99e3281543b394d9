// kvt-hub's log: every line time-stamped, kept in memory (the last kLogLinesKept, for the status)
// and written to standard error (Linux, in the foreground) and/or a file. The file is bounded as
// KVTBridge's DEBUG logs are: once it holds kvtbridge::kDebugLogBound bytes it becomes
// "kvt-hub.1.log" (the older ones move up a number) and a new "kvt-hub.log" begins; at most
// kvtbridge::kDebugLogsKept files are kept. A run begins a new file the same way.
//
// Threading: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kvthub {

constexpr size_t kLogLinesKept = 200;
// A line longer than this is cut: a client's junk must not fill the log.
constexpr size_t kLogLineBound = 400;

class HubLog {
 public:
  // `toStandardError`: also write each line there.
  explicit HubLog(bool toStandardError);
  ~HubLog();
  HubLog(const HubLog&) = delete;
  HubLog& operator=(const HubLog&) = delete;

  // Logs to "kvt-hub.log" in `directory` (ending in its separator) from now on, with the bounds
  // above; false when the file cannot be opened, and the log goes on without one.
  bool OpenFile(const std::string& directory, size_t bound, size_t kept);
  void Line(const std::string& text);
  // The last `count` lines, oldest first.
  std::vector<std::string> Last(size_t count) const;

 private:
  void Rotate();  // under mutex_

  const bool toStandardError_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::string directory_;
  size_t bound_ = 0;
  size_t kept_ = 0;
  std::FILE* file_ = nullptr;
  size_t written_ = 0;
};

// The log file's name in its folder, and that of its n-th older copy (n >= 1).
std::string LogFileName(size_t n);

}  // namespace kvthub
