#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/testing.h"

namespace platform {
namespace {
std::atomic<SharedMappingFailure> g_failure{SharedMappingFailure::None};

constexpr uid_t kNobody = 65534;

std::string PosixName(const std::string& name) { return "/" + name; }

int Descriptor(const SharedMapping& mapping) { return static_cast<int>(mapping.handle - 1); }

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

// Another user's object, or one others may read or write, would let them read the receiver's
// settings or steer it: an existing object is taken only when it is ours alone. Empty when it is.
std::string ForeignObject(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  char text[96];
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    std::snprintf(text, sizeof text, "belongs to user %u with mode %04o",
                  static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
    return text;
  }
  return std::string();
}
}  // namespace

void SetSharedMappingFailureForTesting(SharedMappingFailure failure) { g_failure = failure; }

SharedMapping CreateOrOpenSharedMapping(const std::string& name, size_t size) {
  if (g_failure == SharedMappingFailure::Create) return {};
  bool created = true;
  int fd = ::shm_open(PosixName(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::shm_open(PosixName(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      SharedMapping refused;
      refused.refusal = std::string("exists and cannot be opened: ") + std::strerror(errno);
      return refused;
    }
    const std::string foreign = ForeignObject(fd);
    if (!foreign.empty()) {
      ::close(fd);
      SharedMapping refused;
      refused.refusal = "exists and is not ours: it " + foreign;
      return refused;
    }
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

bool KeepSharedMappingWhole(SharedMapping& mapping) {
  if (mapping.view == nullptr) return false;
  struct stat info;
  if (::fstat(Descriptor(mapping), &info) != 0) return false;
  if (static_cast<size_t>(info.st_size) >= mapping.viewSize) return true;
  return ::ftruncate(Descriptor(mapping), static_cast<off_t>(mapping.viewSize)) == 0;
}

void CloseSharedMapping(SharedMapping& mapping) {
  if (mapping.view != nullptr) ::munmap(mapping.view, mapping.viewSize);
  if (mapping.handle != 0) ::close(Descriptor(mapping));
  mapping = SharedMapping{};
}

void RemoveSharedMappingName(const std::string& name) { ::shm_unlink(PosixName(name).c_str()); }

bool SetSharedMappingAccessForTesting(const std::string& name, bool otherOwner, uint32_t mode) {
  const int fd = ::shm_open(PosixName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool done = (!otherOwner || ::fchown(fd, kNobody, kNobody) == 0) &&
                    ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  ::close(fd);
  return done;
}

bool ShrinkSharedMappingForTesting(const std::string& name, size_t size) {
  const int fd = ::shm_open(PosixName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool done = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return done;
}

}  // namespace platform
