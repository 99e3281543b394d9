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

}  // namespace platform
