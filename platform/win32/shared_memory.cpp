/*
 * Makes and opens named shared memory backed by the paging file, and returns it as a handle with a
 * mapped view. Both ways in end in MapHandle, which takes over the handle and closes it on
 * failure; a failed call returns an empty SharedMapping. Tests can force a failure through
 * g_failure.
 */
#include "platform/shared_memory.h"

#include <windows.h>

#include <atomic>

#include "platform/testing.h"

namespace platform {
namespace {
std::atomic<SharedMappingFailure> g_failure{SharedMappingFailure::None};

// Maps the whole mapping; closes the handle when no view of at least `size` bytes can be made.
SharedMapping MapHandle(HANDLE handle, size_t size, bool created) {
  SharedMapping mapping;
  // A length of 0 maps everything up to the mapping's end.
  void* view = g_failure == SharedMappingFailure::Map
                   ? nullptr
                   : MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info{};
  // An existing mapping keeps its own size, whatever was asked for. With 4096-byte pages, asking
  // for 5000 bytes of a one-page mapping finds a region of 4096 and is refused.
  if (view != nullptr && (VirtualQuery(view, &info, sizeof info) == 0 || info.RegionSize < size)) {
    UnmapViewOfFile(view);
    view = nullptr;
  }
  if (view == nullptr) {
    CloseHandle(handle);
    return mapping;
  }
  mapping.handle = reinterpret_cast<uintptr_t>(handle);
  mapping.view = view;
  mapping.viewSize = size;
  mapping.created = created;
  return mapping;
}
}  // namespace

void SetSharedMappingFailureForTesting(SharedMappingFailure failure) { g_failure = failure; }

SharedMapping CreateOrOpenSharedMapping(const std::string& name, size_t size) {
  if (g_failure == SharedMappingFailure::Create) return {};
  HANDLE handle =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT | SEC_NOCACHE,
                         0, static_cast<DWORD>(size), name.c_str());
  if (handle == nullptr) return {};
  // Must be read before another system call replaces the error code. An existing mapping also
  // gives a valid handle, so only this tells the two cases apart.
  bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  return MapHandle(handle, size, created);
}

SharedMapping OpenSharedMapping(const std::string& name, size_t size) {
  HANDLE handle = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (handle == nullptr) return {};
  return MapHandle(handle, size, false);
}

bool KeepSharedMappingWhole(SharedMapping& mapping) { return mapping.view != nullptr; }

// The reset at the end makes a second call harmless.
void CloseSharedMapping(SharedMapping& mapping) {
  if (mapping.view != nullptr) UnmapViewOfFile(mapping.view);
  if (mapping.handle != 0) CloseHandle(reinterpret_cast<HANDLE>(mapping.handle));
  mapping = SharedMapping{};
}

// Nothing to do: Windows drops the name along with the mapping's last handle.
void RemoveSharedMappingName(const std::string&) {}

// A mapping's owner and size are fixed when it is made; nothing here to change.
bool SetSharedMappingAccessForTesting(const std::string&, bool, uint32_t) { return false; }
bool ShrinkSharedMappingForTesting(const std::string&, size_t) { return false; }

}  // namespace platform
