#include "platform/autostart.h"

#include <windows.h>

namespace platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

std::string SystemText(LONG error) {
  char text[256];
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' '))
    message.pop_back();
  return message.empty() ? "system error " + std::to_string(error) : message;
}

bool ValueThere(HKEY root, const std::string& name) {
  HKEY key;
  if (RegOpenKeyExW(root, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  const LONG found = RegQueryValueExW(key, Wide(name).c_str(), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return found == ERROR_SUCCESS;
}

}  // namespace

bool UserAutostartOffered() { return true; }

bool UserAutostartSet(const std::string& name) { return ValueThere(HKEY_CURRENT_USER, name); }

bool MachineAutostartSet(const std::string& name) { return ValueThere(HKEY_LOCAL_MACHINE, name); }

bool SetUserAutostart(const std::string& name, bool on, std::string* error) {
  HKEY key;
  LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &key, nullptr);
  if (result != ERROR_SUCCESS) {
    *error = "cannot open the user's Run key: " + SystemText(result);
    return false;
  }
  if (on) {
    // The program's own path, quoted: a path with spaces must not be read as a program and its
    // arguments.
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      RegCloseKey(key);
      *error = "cannot tell this program's path";
      return false;
    }
    const std::wstring command = L"\"" + std::wstring(path, length) + L"\"";
    result = RegSetValueExW(key, Wide(name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    result = RegDeleteValueW(key, Wide(name).c_str());
    if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    *error = std::string(on ? "cannot write" : "cannot remove") + " the user's Run value " + name +
             ": " + SystemText(result);
    return false;
  }
  return true;
}

}  // namespace platform
