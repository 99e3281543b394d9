// The folders of a user's programs and the settings files in them (win32/folders.cpp,
// posix/folders.cpp): kvt-hub's settings, KVTBridge.ini's reading, the station log's data.
#pragma once

#include <cstddef>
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
// Makes the folder `path` (with or without its trailing separator) and every missing folder above
// it; true when it is a folder afterwards.
bool MakeFolders(const std::string& path);

// What reading a settings file found.
enum class SettingsRead {
  Read,        // `text` holds the whole file
  Missing,     // nothing under the name (nor, maybe, its folder)
  NotAFile,    // a folder, a FIFO, a device (`why` says which): refused before anything is read
  Unreadable,  // there, but it cannot be opened or read (`why` says what the system said)
  TooLong,     // longer than the bound: nothing is taken from it
};
// Reads a settings file of at most `maxBytes` bytes whole, never waiting on what is under the name
// (a FIFO without a writer, a device). Used at the start of a program, and by a plug-in on the
// server's thread, which must never block there.
SettingsRead ReadSettingsText(const std::string& path, size_t maxBytes, std::string* text,
                              std::string* why);

// What writing a settings file came to.
enum class SettingsWrite {
  Written,
  Denied,  // the folder or the file may not be changed by this user (an administrator's)
  Failed,  // anything else (`why` says what the system said)
};
// Writes `text` as the file at `path` at once: into a new file beside it, flushed to the disk, then
// put in the old one's place, so that a reader sees the old text or the new one whole, never a
// part. The folder must exist.
SettingsWrite WriteSettingsText(const std::string& path, const std::string& text, std::string* why);

}  // namespace platform
