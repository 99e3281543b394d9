// The folders of a program run at logon (win32/folders.cpp, posix/folders.cpp): kvt-hub's settings.
#pragma once

#include <string>

namespace platform {

// Where the settings that an installer writes for every user of the computer live, ending in its
// separator: on Windows "%ProgramData%\XRS Plugins\" (the installer makes it; what an
// administrator writes there, every user may read and only administrators may change), on POSIX
// the user's own configuration folder ($XDG_CONFIG_HOME, or ~/.config/). Empty when it cannot be
// found.
std::string SharedSettingsDirectory();

}  // namespace platform
