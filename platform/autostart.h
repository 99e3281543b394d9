// A program started at logon (win32/autostart.cpp, posix/autostart.cpp): kvt-hub's "Start at
// logon" menu tick, the user's own choice beside the one the installer makes for every user.
#pragma once

#include <string>

namespace platform {

// Whether the system offers a per-user start at logon here: on Windows the user's Run value
// (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run); elsewhere not (a systemd user
// unit does that job, enabled by the user).
bool UserAutostartOffered();
// Whether the current user's Run value `name` is there.
bool UserAutostartSet(const std::string& name);
// Sets the current user's Run value `name` to start this very program (its full path, quoted, and
// no arguments), or removes it; false with the system's reason in `error`. Removing a value that
// is not there succeeds.
bool SetUserAutostart(const std::string& name, bool on, std::string* error);
// Whether the Run value `name` for every user of the computer (HKEY_LOCAL_MACHINE's, which the
// installer writes) is there.
bool MachineAutostartSet(const std::string& name);

}  // namespace platform
