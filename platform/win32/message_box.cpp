#include "platform/message_box.h"

#include <windows.h>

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
      // Closed means gone: a box still on its way out must not be found, and counted, again.
      for (int waitedToClose = 0; IsWindow(box) && waitedToClose < 10000; waitedToClose += 10) {
        Sleep(10);
      }
      return true;
    }
    Sleep(20);
  }
  return false;
}

bool InformationBoxIsModal() { return true; }

}  // namespace platform
