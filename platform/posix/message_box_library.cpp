/*
 * Puts the standard-error message box and the dl library calls into one unit. It defines the same
 * functions as message_box.cpp and library.cpp, except LibraryStillLoaded, so linking it together
 * with either would define them twice.
 */
#include <dlfcn.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

void ShowInformationBox(const char* caption, const char* text) {
  std::fprintf(stderr, "[%s]\n%s\n", caption, text);
  std::fflush(stderr);
}

bool CloseInformationBox(const char*, std::string*, uint32_t) { return false; }
bool InformationBoxIsModal() { return false; }

LibraryHandle LoadLibraryFile(const std::string& path) {
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* FindSymbol(LibraryHandle library, const char* name) { return ::dlsym(library, name); }
void FreeLibraryFile(LibraryHandle library) { ::dlclose(library); }
std::string LastLibraryError() {
  const char* error = ::dlerror();
  return error != nullptr ? error : "unknown error";
}

}  // namespace platform
