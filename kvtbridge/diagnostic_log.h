// Diagnostic CSV logs in the temporary directory: an INIT log per xrsPluginInit and a DEBUG log per
// instance. Only the server's thread writes them. A log that cannot be opened is a null file, and
// every call on a null file does nothing.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kvtbridge {

// Rereads the local date and time that every line starts with.
void RefreshLogTimestamp();
// Refreshes the time stamp, opens the log under its name and writes the header.
std::FILE* OpenInitLog();
std::FILE* OpenDebugLog(int32_t number);
// Writes "date,time," and the formatted rest of a line, ended with CR LF.
void LogLine(std::FILE* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same after refreshing the time stamp.
void LogLineNow(std::FILE* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FlushLog(std::FILE* log);
void CloseLog(std::FILE* log);

}  // namespace kvtbridge
