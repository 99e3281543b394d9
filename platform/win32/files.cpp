#include <windows.h>

#include "platform/platform.h"
#include "platform/testing.h"

namespace platform {

std::string TempDirectory() {
  char buffer[4096];
  DWORD length = GetTempPathA(sizeof buffer, buffer);
  if (length == 0 || length >= sizeof buffer) return std::string();
  return std::string(buffer, length);
}

LocalStamp LocalDateTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  LocalStamp stamp{};
  GetDateFormatA(LOCALE_USER_DEFAULT, 0, &now, "yyyyMMdd", stamp.date, sizeof stamp.date);
  GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &now, "HHmmss", stamp.time, sizeof stamp.time);
  return stamp;
}

std::FILE* OpenLogFile(const char* path) { return std::fopen(path, "wb"); }

bool LogFilesOwnerOnly() { return false; }

void SetTempDirectoryForTesting(const std::string& path) {
  // GetTempPathA looks at TMP first, then TEMP.
  SetEnvironmentVariableA("TMP", path.c_str());
  SetEnvironmentVariableA("TEMP", path.c_str());
}

}  // namespace platform
