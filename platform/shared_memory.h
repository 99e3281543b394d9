// Named shared memory (win32/shared_memory.cpp, posix/shared_memory.cpp): the block that
// MERVO-XRS-quillwayer publishes and outside programs open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct SharedMapping {
  uintptr_t handle = 0;  // Windows mapping handle, or POSIX descriptor + 1 (0 = none)
  void* view = nullptr;  // null when not mapped
  size_t viewSize = 0;   // bytes known to be mapped
  bool created = false;  // this call created the object (it did not exist)
  std::string refusal;   // why an existing object was not taken; empty otherwise
};
// Creates or opens the named mapping of at least `size` bytes and maps it read-write. On Windows
// CreateFileMappingA(INVALID_HANDLE_VALUE, PAGE_READWRITE|SEC_COMMIT|SEC_NOCACHE, size) and
// MapViewOfFile(FILE_MAP_ALL_ACCESS); on POSIX shm_open("/" + name) created exclusively with mode
// 0600, or an existing object taken only when it is ours alone (a regular object of our user that
// no other user may read or write), grown to `size`; one that is not says so in `refusal`.
// `mapping.handle` is 0 when the object could not be created or opened; `view` is null when it
// could not be mapped, in which case the handle has already been closed.
SharedMapping CreateOrOpenSharedMapping(const std::string& name, size_t size);
// Opens an existing mapping for an outside program; view null when it does not exist.
SharedMapping OpenSharedMapping(const std::string& name, size_t size);
// Makes sure the object still covers the whole view before the view is touched: a POSIX object
// that someone shrank (touching a page past its end would raise SIGBUS) is grown back, its lost
// bytes reading 0. False when it cannot be, and then the view must not be touched. A Windows
// mapping keeps its size: always true there.
bool KeepSharedMappingWhole(SharedMapping& mapping);
// Unmaps the view and closes the handle.
void CloseSharedMapping(SharedMapping& mapping);
// Removes the name so that no stale object is left behind (POSIX shm_unlink; nothing on Windows,
// where the object goes with its last handle). Views still mapped elsewhere stay valid.
void RemoveSharedMappingName(const std::string& name);

}  // namespace platform
