// Loading a library and finding its exports (win32/library.cpp, posix/library.cpp): how xrs-sim
// and the tests host a plug-in.
#pragma once

#include <string>

namespace platform {

using LibraryHandle = void*;
// Null on failure; LastLibraryError then says why.
LibraryHandle LoadLibraryFile(const std::string& path);
// Null when the library has no such export.
void* FindSymbol(LibraryHandle library, const char* name);
void FreeLibraryFile(LibraryHandle library);
std::string LastLibraryError();

}  // namespace platform
