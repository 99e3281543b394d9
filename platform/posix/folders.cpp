/*
 * Finds the per-user settings and data folders from the environment, creates folders, and reads
 * and writes settings files whole. The two folder lookups return a path ending in a slash, or an
 * empty string when no variable holds an absolute path, so a caller must check for that before
 * appending a file name. Reading judges the descriptor it has opened and keeps a missing file
 * apart from an unreadable one. Writing fills a neighbouring file and renames it over the target,
 * so a reader finds either the old text or the new, not a part of it.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string SharedSettingsDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules hold a relative path invalid, so one is passed over like an unset variable.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/";
  return std::string();
}

std::string UserDataDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/xrs/";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/xrs/";
  return std::string();
}

bool MakeFolders(const std::string& path) {
  // Parents are made first: for "/a/b/" the search starts behind the root, makes "/a", then
  // "/a/b", and stops at the trailing slash. Without a trailing slash the last round takes the
  // whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (!folder.empty() && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos || slash + 1 == path.size()) break;
  }
  // EEXIST also comes back when a plain file is in the way, so the end result must prove to be a
  // folder.
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

SettingsRead ReadSettingsText(const std::string& path, size_t maxBytes, std::string* text,
                              std::string* why) {
  // Opened without blocking, so that a FIFO without a writer does not hold us, and judged by what
  // was opened, so that nothing swapped in between a check and the open is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return SettingsRead::Missing;
    *why = std::strerror(errno);
    return SettingsRead::Unreadable;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    *why = std::strerror(errno);
    ::close(fd);
    return SettingsRead::Unreadable;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = S_ISDIR(info.st_mode)    ? "a folder"
           : S_ISFIFO(info.st_mode) ? "a FIFO"
           : S_ISSOCK(info.st_mode) ? "a socket"
                                    : "a device";
    ::close(fd);
    return SettingsRead::NotAFile;
  }
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::strerror(errno);
      ::close(fd);
      return SettingsRead::Unreadable;
    }
    if (got == 0) break;
    text->append(buffer, static_cast<size_t>(got));
    // Tested after each chunk, so at most one buffer more than maxBytes is held; a text of exactly
    // maxBytes still passes.
    if (text->size() > maxBytes) {
      ::close(fd);
      text->clear();
      return SettingsRead::TooLong;
    }
  }
  ::close(fd);
  return SettingsRead::Read;
}

SettingsWrite WriteSettingsText(const std::string& path, const std::string& text,
                                std::string* why) {
  // Beside the target, because rename cannot cross file systems.
  const std::string fresh = path + ".new";
  const auto failed = [&](int error) {
    *why = std::strerror(error);
    return error == EACCES || error == EPERM || error == EROFS ? SettingsWrite::Denied
                                                               : SettingsWrite::Failed;
  };
  // A leftover of an interrupted write (ours: a link is never followed) goes first.
  ::unlink(fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  // Saved before fsync, close and unlink can change it: a short write reports this value, a failed
  // fsync the one saved below.
  const int error = errno;
  // The contents go to disk before the rename, so that a crash does not leave the target's name on
  // data that was never stored.
  const bool whole = done == text.size() && ::fsync(fd) == 0;
  const int syncError = errno;
  if (::close(fd) != 0 || !whole) {
    ::unlink(fresh.c_str());
    return failed(done == text.size() ? syncError : error);
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(fresh.c_str());
    return failed(renameError);
  }
  return SettingsWrite::Written;
}

}  // namespace platform
