#include "platform/library.h"

#include <windows.h>

#include "platform/testing.h"

namespace platform {

LibraryHandle LoadLibraryFile(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* FindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void FreeLibraryFile(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }
bool LibraryStillLoaded(const std::string& path) {
  return GetModuleHandleA(path.c_str()) != nullptr;
}
std::string LastLibraryError() {
  char buffer[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 GetLastError(), 0, buffer, sizeof buffer, nullptr);
  return buffer;
}

}  // namespace platform
