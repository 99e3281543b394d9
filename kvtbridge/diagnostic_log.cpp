#include "kvtbridge/diagnostic_log.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kvtbridge {

struct LogFile {
  std::FILE* file = nullptr;
  bool debug = false;     // bounded, continues in new files
  int32_t number = 0;     // DEBUG: the number in its name
  std::string directory;  // DEBUG: where its files go
  std::string name;       // DEBUG: the file now written
  size_t written = 0;     // DEBUG: bytes in that file
  size_t bound = 0;       // DEBUG: bytes after which a new file begins
  size_t kept = 0;        // DEBUG: files of this number kept
};

namespace {

// The stamp every line starts with, shared by all logs; only the server's thread touches it.
char LogDate[12];
char LogTime[8];

// File names longer than this are not opened.
constexpr size_t kNameBound = 4096;

// Line ends are CR LF on every system, so a log is the same bytes wherever it was written.
constexpr char kLineEnd[] = "\r\n";
constexpr char kHeader[] = "Date,Time,Module,Action,Value\r\n";
constexpr char kPrefix[] = "KVT_Bridge_Log_";

size_t g_debugBound = kDebugLogBound;
size_t g_debugKept = kDebugLogsKept;

// Opens the file (created or emptied) and writes the header; null when the name did not fit or the
// file cannot be created.
std::FILE* OpenWithHeader(const char* name, int length) {
  if (length < 0 || static_cast<size_t>(length) >= kNameBound) return nullptr;
  std::FILE* file = platform::OpenLogFile(name);
  if (file != nullptr) std::fputs(kHeader, file);
  return file;
}

std::string DebugName(const std::string& directory, int32_t number) {
  char name[kNameBound];
  const int length = std::snprintf(name, sizeof name, "%s%s%s_%s_DEBUG_%d.csv", directory.c_str(),
                                   kPrefix, LogDate, LogTime, static_cast<int>(number));
  return length >= 0 && static_cast<size_t>(length) < sizeof name ? name : std::string();
}

// "KVT_Bridge_Log_yyyyMMdd_HHmmss_DEBUG_<number>.csv": ours to remove when old. The stamp in the
// name orders them.
bool IsDebugLogOf(const std::string& name, int32_t number) {
  const std::string tail = "_DEBUG_" + std::to_string(number) + ".csv";
  const size_t stamp = sizeof kPrefix - 1;
  if (name.size() != stamp + 15 + tail.size() || name.compare(stamp + 15, tail.size(), tail) != 0) {
    return false;
  }
  for (size_t i = 0; i < 15; ++i) {
    const char c = name[stamp + i];
    if (i == 8 ? c != '_' : !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Removes the oldest DEBUG logs of this number beyond the count kept, never the one being written.
void RemoveOldDebugLogs(const LogFile& log) {
  std::vector<std::string> names;
  for (const std::string& name : platform::ListOwnFiles(log.directory, kPrefix)) {
    if (IsDebugLogOf(name, log.number) && log.directory + name != log.name) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  const size_t older = log.kept > 0 ? log.kept - 1 : 0;
  for (size_t i = 0; i + older < names.size(); ++i) platform::RemoveFile(log.directory + names[i]);
}

// Past the bound, the log goes on in a new file under the current stamp's name. Within the same
// second the name is the same, and the file goes on rather than being emptied.
void ContinueInNewFile(LogFile& log) {
  const std::string name = DebugName(log.directory, log.number);
  if (name.empty() || name == log.name) return;
  std::fclose(log.file);
  log.file = OpenWithHeader(name.c_str(), static_cast<int>(name.size()));
  log.name = name;
  log.written = sizeof kHeader - 1;
  if (log.file != nullptr) RemoveOldDebugLogs(log);
}

void WriteLine(LogFile& log, const char* format, std::va_list rest) {
  if (log.debug && log.written >= log.bound) ContinueInNewFile(log);
  if (log.file == nullptr) return;
  // Write errors are ignored: a log never changes what the plug-in does.
  const int stamp = std::fprintf(log.file, "%s,%s,", LogDate, LogTime);
  const int text = std::vfprintf(log.file, format, rest);
  const int end = std::fputs(kLineEnd, log.file) >= 0 ? 2 : 0;
  log.written += (stamp > 0 ? stamp : 0) + (text > 0 ? text : 0) + end;
}

LogFile* NewLog(std::FILE* file) {
  if (file == nullptr) return nullptr;
  LogFile* log = new (std::nothrow) LogFile;
  if (log == nullptr) {
    std::fclose(file);
    return nullptr;
  }
  log->file = file;
  return log;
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

LogFile* OpenInitLog() {
  RefreshLogTimestamp();
  const std::string directory = platform::TempDirectory();
  if (directory.empty()) return nullptr;
  // The INIT name repeats the directory's own separator (C:\Temp\\KVT_...). The system reads the
  // doubled separator as one, so the file lands in the temporary directory under the same name on
  // every system, instead of a name starting with a backslash on POSIX.
  char name[kNameBound];
  const int length = std::snprintf(name, sizeof name, "%s%c%s%s_%s_INIT.csv", directory.c_str(),
                                   directory.back(), kPrefix, LogDate, LogTime);
  return NewLog(OpenWithHeader(name, length));
}

LogFile* OpenDebugLog(int32_t number) {
  RefreshLogTimestamp();
  const std::string directory = platform::TempDirectory();
  if (directory.empty()) return nullptr;
  const std::string name = DebugName(directory, number);
  if (name.empty()) return nullptr;
  LogFile* log = NewLog(OpenWithHeader(name.c_str(), static_cast<int>(name.size())));
  if (log == nullptr) return nullptr;
  log->debug = true;
  log->number = number;
  log->directory = directory;
  log->name = name;
  log->written = sizeof kHeader - 1;
  log->bound = g_debugBound;
  log->kept = g_debugKept;
  RemoveOldDebugLogs(*log);
  return log;
}

void LogLine(LogFile* log, const char* format, ...) {
  if (log == nullptr) return;
  std::va_list rest;
  va_start(rest, format);
  WriteLine(*log, format, rest);
  va_end(rest);
}

void LogLineNow(LogFile* log, const char* format, ...) {
  // The stamp is shared, so it is refreshed even for a log that could not be opened.
  RefreshLogTimestamp();
  if (log == nullptr) return;
  std::va_list rest;
  va_start(rest, format);
  WriteLine(*log, format, rest);
  va_end(rest);
}

void FlushLog(LogFile* log) {
  if (log != nullptr && log->file != nullptr) std::fflush(log->file);
}

void CloseLog(LogFile* log) {
  if (log == nullptr) return;
  if (log->file != nullptr) std::fclose(log->file);
  delete log;
}

void SetDebugLogBoundsForTesting(size_t bytes, size_t kept) {
  g_debugBound = bytes;
  g_debugKept = kept;
}

}  // namespace kvtbridge
