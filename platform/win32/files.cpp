#include <windows.h>

#include "platform/platform.h"
#include "platform/testing.h"

namespace platform {

std::string ThisLibraryDirectory() {
  // Any function of ours names the module it was linked into.
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&ThisLibraryDirectory), &module)) {
    return std::string();
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::string();
  const std::string text(path, length);
  const size_t separator = text.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : text.substr(0, separator + 1);
}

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
