#include "platform/folders.h"

#include <windows.h>

namespace platform {

std::string SharedSettingsDirectory() {
  // The environment's %ProgramData% is the folder Windows names for every user's program data.
  char folder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("ProgramData", folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) return std::string();
  return std::string(folder, length) + "\\XRS Plugins\\";
}

std::string UserDataDirectory() {
  // %LOCALAPPDATA%: the user's data that stays on this computer (a database is no roaming file).
  char folder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) return std::string();
  return std::string(folder, length) + "\\XRS Plugins\\";
}

namespace {

bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string SystemText(DWORD error) {
  char text[256];
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' '))
    message.pop_back();
  return message.empty() ? "system error " + std::to_string(error) : message;
}

// What the handle is: a plain file on a disk, or something else.
bool IsPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool MakeFolders(const std::string& path) {
  // From the first separator after the drive or the share's name, each folder in turn.
  size_t from = path.size() > 2 && path[1] == ':' ? 3 : 0;
  if (path.compare(0, 2, "\\\\") == 0) {
    const size_t share = path.find_first_of("\\/", 2);
    from = share == std::string::npos ? path.size() : path.find_first_of("\\/", share + 1);
  }
  for (size_t separator = path.find_first_of("\\/", from);;
       separator = path.find_first_of("\\/", separator + 1)) {
    const std::string folder = path.substr(0, separator);
    if (!folder.empty() && !IsFolder(folder) && !CreateDirectoryA(folder.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    if (separator == std::string::npos || separator + 1 == path.size()) break;
  }
  return IsFolder(path);
}

SettingsRead ReadSettingsText(const std::string& path, size_t maxBytes, std::string* text,
                              std::string* why) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return SettingsRead::Missing;
    *why = SystemText(error);
    return SettingsRead::Unreadable;
  }
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    *why = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a folder" : "a device";
    return SettingsRead::NotAFile;
  }
  text->clear();
  if (data.nFileSizeHigh == 0 && data.nFileSizeLow == 0) {
    // Nothing to read, and under Wine a FIFO looks like an empty file whose opening for reading
    // waits for a writer. Opened for reading and writing, which never waits, it shows what it is;
    // where that open is not allowed, an empty file is read as such without opening it.
    const HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return SettingsRead::Read;
    const bool plain = IsPlainFile(probe);
    CloseHandle(probe);
    if (plain) return SettingsRead::Read;
    *why = "a pipe or a device";
    return SettingsRead::NotAFile;
  }
  // Opened for reading with others' writes allowed (an editor may hold it open); judged by what
  // was opened: a pipe or a device is never read, so nothing waits on it.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return SettingsRead::Missing;
    *why = SystemText(error);
    return SettingsRead::Unreadable;
  }
  if (!IsPlainFile(file)) {
    CloseHandle(file);
    *why = "a pipe or a device";
    return SettingsRead::NotAFile;
  }
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      *why = SystemText(GetLastError());
      CloseHandle(file);
      text->clear();
      return SettingsRead::Unreadable;
    }
    if (got == 0) break;
    text->append(buffer, got);
    if (text->size() > maxBytes) {
      CloseHandle(file);
      text->clear();
      return SettingsRead::TooLong;
    }
  }
  CloseHandle(file);
  return SettingsRead::Read;
}

SettingsWrite WriteSettingsText(const std::string& path, const std::string& text,
                                std::string* why) {
  const std::string fresh = path + ".new";
  const auto failed = [&](DWORD error) {
    *why = SystemText(error);
    return error == ERROR_ACCESS_DENIED ? SettingsWrite::Denied : SettingsWrite::Failed;
  };
  // Not shared while it is written; a leftover of an interrupted write is written over.
  const HANDLE file = CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed(GetLastError());
  DWORD written = 0;
  const bool whole =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size() && FlushFileBuffers(file);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!whole) {
    DeleteFileA(fresh.c_str());
    return failed(error);
  }
  if (!MoveFileExA(fresh.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD moveError = GetLastError();
    DeleteFileA(fresh.c_str());
    return failed(moveError);
  }
  return SettingsWrite::Written;
}

}  // namespace platform
