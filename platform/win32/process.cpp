#include <windows.h>

#include "platform/platform.h"

namespace platform {

int RunProgram(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return -1;
  // Each argument quoted; our programs' arguments hold no quotes or trailing backslashes.
  std::string commandLine;
  for (const std::string& argument : arguments) {
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += '"' + argument + '"';
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process.hProcess, &code) != 0;
  CloseHandle(process.hProcess);
  return known ? static_cast<int>(code) : -1;
}

}  // namespace platform
