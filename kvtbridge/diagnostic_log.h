// Diagnostic CSV logs in the temporary directory: an INIT log per xrsPluginInit and a DEBUG log per
// instance. Only the server's thread writes them. A log that cannot be opened is a null log, and
// every call on a null log does nothing.
//
// The DEBUG log is bounded: once a file holds kDebugLogBound bytes, the next line goes into a new
// file named as a new log would be at that moment (the same name within one second: the file goes
// on), which begins with the header again; then the oldest DEBUG logs of ours with the same
// number beyond kDebugLogsKept are removed, as they are when a DEBUG log is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kvtbridge {

constexpr size_t kDebugLogBound = 4 * 1024 * 1024;
constexpr size_t kDebugLogsKept = 5;

struct LogFile;

// Rereads the local date and time that every line starts with.
void RefreshLogTimestamp();
// Refreshes the time stamp, opens the log under its name and writes the header.
LogFile* OpenInitLog();
LogFile* OpenDebugLog(int32_t number);
// Writes "date,time," and the formatted rest of a line, ended with CR LF.
void LogLine(LogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same after refreshing the time stamp.
void LogLineNow(LogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FlushLog(LogFile* log);
// Closes the file and frees the log.
void CloseLog(LogFile* log);

// Test seam: a smaller bound and count for the DEBUG logs opened from now on.
void SetDebugLogBoundsForTesting(size_t bytes, size_t kept);

}  // namespace kvtbridge
