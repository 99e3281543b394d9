#include "remote_control/diagnostic_log.h"

// The logs are not written yet: every entry point already calls them where its lines belong.
namespace kvt {

void RefreshLogTimestamp() {}
std::FILE* OpenInitLog() { return nullptr; }
std::FILE* OpenDebugLog(int32_t) { return nullptr; }
void LogLine(std::FILE*, const char*, ...) {}
void LogLineNow(std::FILE*, const char*, ...) {}
void FlushLog(std::FILE*) {}
void CloseLog(std::FILE*) {}

}  // namespace kvt
