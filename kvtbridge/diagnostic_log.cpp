#include "kvtbridge/diagnostic_log.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace kvtbridge {
namespace {

// The stamp every line starts with, shared by all logs; only the server's thread touches it.
char LogDate[12];
char LogTime[8];

// File names longer than this are not opened.
constexpr size_t kNameBound = 4096;

// Line ends are CR LF on every system, so a log is the same bytes wherever it was written.
constexpr char kLineEnd[] = "\r\n";
constexpr char kHeader[] = "Date,Time,Module,Action,Value\r\n";

// Opens the file (created or emptied) and writes the header; null when the name did not fit or the
// file cannot be created.
std::FILE* OpenWithHeader(const char* name, int length) {
  if (length < 0 || static_cast<size_t>(length) >= kNameBound) return nullptr;
  std::FILE* log = platform::OpenLogFile(name);
  if (log != nullptr) std::fputs(kHeader, log);
  return log;
}

void WriteLine(std::FILE* log, const char* format, std::va_list rest) {
  // Write errors are ignored: a log never changes what the plug-in does.
  std::fprintf(log, "%s,%s,", LogDate, LogTime);
  std::vfprintf(log, format, rest);
  std::fputs(kLineEnd, log);
}

}  // namespace

void RefreshLogTimestamp() {
  const platform::LocalStamp stamp = platform::LocalDateTime();
  static_assert(sizeof LogDate == sizeof stamp.date && sizeof LogTime == sizeof stamp.time,
                "stamp buffers");
  std::memcpy(LogDate, stamp.date, sizeof LogDate);
  std::memcpy(LogTime, stamp.time, sizeof LogTime);
  LogDate[sizeof LogDate - 1] = '\0';
  LogTime[sizeof LogTime - 1] = '\0';
}

std::FILE* OpenInitLog() {
  RefreshLogTimestamp();
  const std::string directory = platform::TempDirectory();
  if (directory.empty()) return nullptr;
  // The INIT name repeats the directory's own separator (C:\Temp\\KVT_...). The system reads the
  // doubled separator as one, so the file lands in the temporary directory under the same name on
  // every system, instead of a name starting with a backslash on POSIX.
  char name[kNameBound];
  const int length = std::snprintf(name, sizeof name, "%s%cKVT_Bridge_Log_%s_%s_INIT.csv",
                                   directory.c_str(), directory.back(), LogDate, LogTime);
  return OpenWithHeader(name, length);
}

std::FILE* OpenDebugLog(int32_t number) {
  RefreshLogTimestamp();
  const std::string directory = platform::TempDirectory();
  if (directory.empty()) return nullptr;
  char name[kNameBound];
  const int length = std::snprintf(name, sizeof name, "%sKVT_Bridge_Log_%s_%s_DEBUG_%d.csv",
                                   directory.c_str(), LogDate, LogTime, static_cast<int>(number));
  return OpenWithHeader(name, length);
}

void LogLine(std::FILE* log, const char* format, ...) {
  if (log == nullptr) return;
  std::va_list rest;
  va_start(rest, format);
  WriteLine(log, format, rest);
  va_end(rest);
}

void LogLineNow(std::FILE* log, const char* format, ...) {
  // The stamp is shared, so it is refreshed even for a log that could not be opened.
  RefreshLogTimestamp();
  if (log == nullptr) return;
  std::va_list rest;
  va_start(rest, format);
  WriteLine(log, format, rest);
  va_end(rest);
}

void FlushLog(std::FILE* log) {
  if (log != nullptr) std::fflush(log);
}

void CloseLog(std::FILE* log) {
  if (log != nullptr) std::fclose(log);
}

}  // namespace kvtbridge
