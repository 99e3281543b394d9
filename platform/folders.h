// The folders of a user's programs (win32/folders.cpp, posix/folders.cpp): kvt-hub's settings and
// the station log's data.
#pragma once

#include <string>

namespace platform {

// Where the settings that an installer writes for every user of the computer live, ending in its
// separator: on Windows "%ProgramData%\XRS Plugins\" (the installer makes it; what an
// administrator writes there, every user may read and only administrators may change), on POSIX
// the user's own configuration folder ($XDG_CONFIG_HOME, or ~/.config/). Empty when it cannot be
// found.
std::string SharedSettingsDirectory();
// Where a user's own data lives (the station log), ending in its separator: on Windows
// "%LOCALAPPDATA%\XRS Plugins\", on POSIX "$XDG_DATA_HOME/xrs/" or "~/.local/share/xrs/". Empty
// when it cannot be found. The folder may not exist yet.
std::string UserDataDirectory();

}  // namespace platform
