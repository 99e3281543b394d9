#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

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
  // A path that does not fit is cut and its length given as the full buffer size, so that case is
  // refused too.
  if (length == 0 || length >= sizeof path) return std::string();
  const std::string text(path, length);
  const size_t separator = text.find_last_of("\\/");
  // The separator is kept: C:\app\x.dll gives C:\app\.
  return separator == std::string::npos ? std::string() : text.substr(0, separator + 1);
}

std::string TempDirectory() {
  char buffer[4096];
  DWORD length = GetTempPathA(sizeof buffer, buffer);
  // When the buffer is too small, the result is the size needed, not the length of a usable path.
  if (length == 0 || length >= sizeof buffer) return std::string();
  return std::string(buffer, length);
}

LocalStamp LocalDateTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  LocalStamp stamp{};
  // Date and time are both made from one reading of the clock, so they cannot fall on different
  // sides of midnight. 14:07:09 gives 140709.
  GetDateFormatA(LOCALE_USER_DEFAULT, 0, &now, "yyyyMMdd", stamp.date, sizeof stamp.date);
  GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &now, "HHmmss", stamp.time, sizeof stamp.time);
  return stamp;
}

bool LocalCalendarTime(int64_t unixSeconds, std::tm* local) {
  const __time64_t seconds = unixSeconds;
  return _localtime64_s(local, &seconds) == 0;
}

std::FILE* OpenLogFile(const char* path) {
  // The link itself is opened, never followed; the file is emptied only once it is known to be a
  // plain file on disk with one name.
  HANDLE handle =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  const bool plain =
      GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      info.nNumberOfLinks == 1;
  // SetEndOfFile cuts at the file position, which is 0 just after opening, so old content goes
  // only after the checks have passed. Opening with CREATE_ALWAYS would empty the file before
  // them.
  const int fd = plain && SetEndOfFile(handle)
                     ? _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY)
                     : -1;
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  // From _open_osfhandle on, the descriptor owns the handle, so closing the descriptor closes
  // both; CloseHandle is right only before that.
  if (file == nullptr) _close(fd);
  return file;
}

// OpenLogFile passes no security attributes, so a new file takes its access rights from its
// folder.
bool LogFilesOwnerOnly() { return false; }

std::vector<std::string> ListOwnFiles(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((directory + prefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    // The search ignores case and also matches short 8.3 names, so the prefix is compared again
    // exactly: for "log-", a found "LOG-1.txt" is dropped.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        name.compare(0, prefix.size(), prefix) == 0) {
      names.push_back(name);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool ClaimFile(const std::string& path, const std::string& text, FileClaim* claim,
               std::string* holder, std::string* error) {
  holder->clear();
  // Shared for reading only: a second claimant's open for writing fails with a sharing violation
  // (in this process as in another), and the system closes the handle when the process ends.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    if (why != ERROR_SHARING_VIOLATION) {
      *error = "error " + std::to_string(why);
      return false;
    }
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader != INVALID_HANDLE_VALUE) {
      char buffer[512];
      DWORD got = 0;
      if (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) && got > 0)
        holder->assign(buffer, got);
      CloseHandle(reader);
    }
    return false;
  }
  DWORD written = 0;
  if (!SetEndOfFile(file) ||
      !WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    *error = "error " + std::to_string(GetLastError());
    CloseHandle(file);
    return false;
  }
  claim->handle = reinterpret_cast<intptr_t>(file);
  return true;
}

void ReleaseClaim(FileClaim* claim) {
  if (claim->handle == -1) return;
  // The text stays: only a claimant that finds the file held reads it, and the next holder
  // writes its own.
  CloseHandle(reinterpret_cast<HANDLE>(claim->handle));
  claim->handle = -1;
}

// The temporary directory is the user's own, and Windows has no FIFOs in it.
bool MakeFifoForTesting(const std::string&) { return false; }
bool GiveFileAwayForTesting(const std::string&) { return false; }

void SetTempDirectoryForTesting(const std::string& path) {
  // GetTempPathA looks at TMP first, then TEMP.
  SetEnvironmentVariableA("TMP", path.c_str());
  SetEnvironmentVariableA("TEMP", path.c_str());
}

}  // namespace platform
