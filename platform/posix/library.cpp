/*
 * Loads shared libraries and looks up their symbols through dlopen and its relatives; a failure's
 * text waits in dlerror, and LastLibraryError yields it once, since reading clears it.
 */
#include "platform/library.h"

#include <dlfcn.h>

#include "platform/testing.h"

namespace platform {

LibraryHandle LoadLibraryFile(const std::string& path) {
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* FindSymbol(LibraryHandle library, const char* name) { return ::dlsym(library, name); }
void FreeLibraryFile(LibraryHandle library) { ::dlclose(library); }
bool LibraryStillLoaded(const std::string& path) {
  // RTLD_NOLOAD loads nothing, but adds a reference when the library is present, which must be
  // dropped again.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) ::dlclose(library);
  return library != nullptr;
}
std::string LastLibraryError() {
  const char* error = ::dlerror();
  return error != nullptr ? error : "unknown error";
}

}  // namespace platform
