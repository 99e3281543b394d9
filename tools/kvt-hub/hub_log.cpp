/*
 * Stamps each line, keeps it in a bounded queue and, where asked, copies it to standard error and
 * a file. Line and OpenFile both hold mutex_ when they call Rotate, which closes the current file,
 * shifts the older copies and opens a new one. Without an open file the queue still fills.
 */
#include "tools/kvt-hub/hub_log.h"

#include <cstdio>

#include "platform/files.h"

namespace kvthub {

std::string LogFileName(size_t n) {
  return n == 0 ? "kvt-hub.log" : "kvt-hub." + std::to_string(n) + ".log";
}

HubLog::HubLog(bool toStandardError) : toStandardError_(toStandardError) {}

HubLog::~HubLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool HubLog::OpenFile(const std::string& directory, size_t bound, size_t kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  directory_ = directory;
  bound_ = bound;
  // At least 1, since kept_ - 1 in Rotate would wrap round to a huge count for 0.
  kept_ = kept < 1 ? 1 : kept;
  Rotate();
  return file_ != nullptr;
}

void HubLog::Rotate() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  written_ = 0;
  // The oldest kept copy goes; each other moves up a number (a rename onto an existing name fails
  // on Windows, so the target is removed first).
  for (size_t n = kept_ - 1; n >= 1; --n) {
    const std::string to = directory_ + LogFileName(n);
    platform::RemoveFile(to);
    std::rename((directory_ + LogFileName(n - 1)).c_str(), to.c_str());
  }
  if (kept_ == 1) platform::RemoveFile(directory_ + LogFileName(0));
  file_ = platform::OpenLogFile((directory_ + LogFileName(0)).c_str());
}

void HubLog::Line(const std::string& text) {
  const platform::LocalStamp stamp = platform::LocalDateTime();
  std::string shown;
  // Line breaks become '?' too, so one call stays one line in the log.
  for (const char c : text.substr(0, kLogLineBound)) shown += (c >= 0x20 && c != 0x7F) ? c : '?';
  std::string line = std::string(stamp.date) + " " + stamp.time + " " + shown;
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
  if (lines_.size() > kLogLinesKept) lines_.pop_front();
  if (toStandardError_) {
    std::fprintf(stderr, "kvt-hub: %s\n", shown.c_str());
    std::fflush(stderr);
  }
  if (file_ == nullptr) return;
  line += "\r\n";
  // A line larger than the bound still goes into an empty file, as rotating again would gain no
  // room.
  if (written_ + line.size() > bound_ && written_ != 0) Rotate();
  // Rotate may have failed to open the new file.
  if (file_ == nullptr) return;
  written_ += std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

std::vector<std::string> HubLog::Last(size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t from = lines_.size() > count ? lines_.size() - count : 0;
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
}

}  // namespace kvthub
