#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/platform.h"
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
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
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

std::FILE* OpenLogFile(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

bool LogFilesOwnerOnly() { return true; }

void SetTempDirectoryForTesting(const std::string& path) { ::setenv("TMPDIR", path.c_str(), 1); }

}  // namespace platform
