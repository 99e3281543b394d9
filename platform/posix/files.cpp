#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/platform.h"
#include "platform/testing.h"

namespace platform {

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
