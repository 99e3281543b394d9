#include "platform/files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/testing.h"

namespace platform {

std::string ThisLibraryDirectory() {
  // Any function of ours names the object it was linked into.
  Dl_info found{};
  if (::dladdr(reinterpret_cast<void*>(&ThisLibraryDirectory), &found) == 0 ||
      found.dli_fname == nullptr) {
    return std::string();
  }
  const std::string path = found.dli_fname;
  const size_t slash = path.rfind('/');
  // The slash is kept: "/opt/x/lib.so" gives "/opt/x/", and a name without a slash gives an empty
  // string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so `path` is never empty and back() below is valid.
  std::string path = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

LocalStamp LocalDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  LocalStamp stamp{};
  std::strftime(stamp.date, sizeof stamp.date, "%Y%m%d", &local);
  std::strftime(stamp.time, sizeof stamp.time, "%H%M%S", &local);
  return stamp;
}

bool LocalCalendarTime(int64_t unixSeconds, std::tm* local) {
  const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  return localtime_r(&seconds, local) != nullptr;
}

std::FILE* OpenLogFile(const char* path) {
  // Not emptied before it is known to be ours; never blocking, so a FIFO without a reader fails at
  // once and one with a reader is refused below.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat info;
  // The checks look at the open descriptor, not the path, so the file examined is the very one
  // emptied below, even if the name is replaced meanwhile.
  const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    info.st_uid == ::geteuid() && info.st_nlink == 1;
  const int flags = ours ? ::fcntl(fd, F_GETFL) : -1;
  if (!ours || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

bool LogFilesOwnerOnly() { return true; }

std::vector<std::string> ListOwnFiles(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(directory.c_str());
  // A directory that cannot be opened gives the same empty list as one without matches.
  if (folder == nullptr) return names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    struct stat info;
    if (name.compare(0, prefix.size(), prefix) == 0 &&
        ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      names.push_back(name);
    }
  }
  ::closedir(folder);
  return names;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool ClaimFile(const std::string& path, const std::string& text, FileClaim* claim,
               std::string* holder, std::string* error) {
  holder->clear();
  // flock belongs to the open file, so a second open in this process conflicts as another
  // process's does, and the system drops it with the last descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    if (held) {
      char buffer[512];
      const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
      if (got > 0) holder->assign(buffer, static_cast<size_t>(got));
    } else {
      *error = std::strerror(errno);
    }
    ::close(fd);
    return false;
  }
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  claim->handle = fd;
  return true;
}

void ReleaseClaim(FileClaim* claim) {
  if (claim->handle < 0) return;
  // The text stays: only a claimant that finds the file held reads it, and the next holder
  // writes its own.
  ::close(static_cast<int>(claim->handle));
  claim->handle = -1;
}

bool MakeFifoForTesting(const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }

bool GiveFileAwayForTesting(const std::string& path) {
  // Giving a file away normally needs privileges; when chown fails, the mode is left alone.
  return ::chown(path.c_str(), 65534, 65534) == 0 && ::chmod(path.c_str(), 0666) == 0;
}

void SetTempDirectoryForTesting(const std::string& path) { ::setenv("TMPDIR", path.c_str(), 1); }

}  // namespace platform
