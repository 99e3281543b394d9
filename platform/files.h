// Files and the folders a program finds them in (win32/files.cpp, posix/files.cpp): the temporary
// folder, the library's own folder, the local date and time for a log's name, and log files that
// are ours alone, and claims on a file that end with their process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

// The folder of the library (or program) this code is linked into, ending in its separator: a
// plug-in finds the files beside it there. Empty when it cannot be found.
std::string ThisLibraryDirectory();

// The user's temporary directory, ending in its separator ("\\" on Windows, "/" on POSIX). Empty
// when it cannot be found.
std::string TempDirectory();
struct LocalStamp {
  char date[12];  // "yyyyMMdd"
  char time[8];   // "HHmmss"
};
LocalStamp LocalDateTime();
// The local calendar time of `unixSeconds` (seconds since 1970, UTC) in the system's time zone;
// false when it cannot be told.
bool LocalCalendarTime(int64_t unixSeconds, std::tm* local);
// Opens a file for writing, created or emptied, in binary mode: the caller writes the line ends it
// wants, so both systems put the same bytes on disk. Only a plain file of ours is written: a link
// planted under the name is not followed, and a FIFO, a device, a directory, a file with a second
// name or (POSIX) another user's file is refused without waiting on it; a new file is readable by
// its owner only (POSIX). Returns null on failure.
std::FILE* OpenLogFile(const char* path);
// True where OpenLogFile also refuses other users' files and creates owner-only files: POSIX,
// whose temporary directory other users share. The Windows temporary directory is the user's own.
bool LogFilesOwnerOnly();
// Names (not paths) of the plain files of ours in `directory` (ending in its separator) whose
// names start with `prefix`; links and other users' files are left out.
std::vector<std::string> ListOwnFiles(const std::string& directory, const std::string& prefix);
// Removes a file (a link itself, never what it points to). True when it is gone.
bool RemoveFile(const std::string& path);

// A claim that one holder at a time has, across threads and processes, and that ends when it is
// released or its process ends, a crash included (scanners and followers steering one receiver).
// The file at `path` (its folder must exist) is created where missing and held exclusively, and
// `text` is written into it for others to read. False when another holder has it: `holder` then
// gets the holder's text (empty when it cannot be read yet), or when the file cannot be made
// (`holder` empty, `error` set).
struct FileClaim {
  intptr_t handle = -1;
};
bool ClaimFile(const std::string& path, const std::string& text, FileClaim* claim,
               std::string* holder, std::string* error);
void ReleaseClaim(FileClaim* claim);

}  // namespace platform
