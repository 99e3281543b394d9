#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/testing.h"

namespace platform {
namespace {
std::atomic<SharedMappingFailure> g_failure{SharedMappingFailure::None};

std::string PosixName(const std::string& name) { return "/" + name; }

// Maps an open descriptor; closes it when the view cannot be made.
SharedMapping MapDescriptor(int fd, size_t size, bool created) {
  SharedMapping mapping;
  struct stat info;
  if (g_failure == SharedMappingFailure::Map || ::fstat(fd, &info) != 0 ||
      static_cast<size_t>(info.st_size) < size) {
    ::close(fd);
    return mapping;
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    return mapping;
  }
  mapping.handle = static_cast<uintptr_t>(fd) + 1;
  mapping.view = view;
  mapping.viewSize = size;
  mapping.created = created;
  return mapping;
}
}  // namespace

void SetSharedMappingFailureForTesting(SharedMappingFailure failure) { g_failure = failure; }

SharedMapping CreateOrOpenSharedMapping(const std::string& name, size_t size) {
  if (g_failure == SharedMappingFailure::Create) return {};
  bool created = true;
  int fd = ::shm_open(PosixName(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    created = false;
    fd = ::shm_open(PosixName(name).c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) return {};
  // An existing object smaller than the block is grown, so nothing is written past its end.
  struct stat info;
  if (::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) < size &&
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    fd = -1;
  }
  SharedMapping mapping = fd >= 0 ? MapDescriptor(fd, size, created) : SharedMapping{};
  // As on Windows, where the object goes with its last handle: one this call made but could not
  // map is not left behind under its name.
  if (mapping.view == nullptr && created) ::shm_unlink(PosixName(name).c_str());
  return mapping;
}

SharedMapping OpenSharedMapping(const std::string& name, size_t size) {
  int fd = ::shm_open(PosixName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return {};
  return MapDescriptor(fd, size, false);
}

void CloseSharedMapping(SharedMapping& mapping) {
  if (mapping.view != nullptr) ::munmap(mapping.view, mapping.viewSize);
  if (mapping.handle != 0) ::close(static_cast<int>(mapping.handle - 1));
  mapping = SharedMapping{};
}

void RemoveSharedMappingName(const std::string& name) { ::shm_unlink(PosixName(name).c_str()); }

}  // namespace platform
