#include <windows.h>

#include "platform/platform.h"

namespace platform {

void ShowInformationBox(const char* caption, const char* text) {
  MessageBoxA(nullptr, text, caption, MB_ICONINFORMATION);
}

bool CloseInformationBox(const char* caption, std::string* text, uint32_t timeoutMs) {
  for (uint32_t waited = 0; waited <= timeoutMs; waited += 20) {
    HWND box = FindWindowA("#32770", caption);  // the dialog class of message boxes
    if (box != nullptr) {
      if (text != nullptr) {
        char buffer[8192] = {};
        GetDlgItemTextA(box, 0xFFFF, buffer, sizeof buffer);  // the box's static text control
        *text = buffer;
      }
      PostMessageA(box, WM_COMMAND, IDOK, 0);
      // Return once it has gone: a caller looking for the next box would otherwise find this one
      // again while a busy machine is still closing it, and count one box twice.
      for (int waitedForClose = 0; IsWindow(box) && waitedForClose < 5000; waitedForClose += 10) {
        Sleep(10);
      }
      return true;
    }
    Sleep(20);
  }
  return false;
}

bool InformationBoxIsModal() { return true; }

LibraryHandle LoadLibraryFile(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* FindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void FreeLibraryFile(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }
std::string LastLibraryError() {
  char buffer[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(),
                 0, buffer, sizeof buffer, nullptr);
  return buffer;
}

}  // namespace platform
