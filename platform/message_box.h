// The modal information box (win32/message_box.cpp, posix/message_box.cpp): KVTBridge's About box.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Modal information box (MessageBoxA with MB_ICONINFORMATION, no owner). On POSIX caption and text
// go to standard error and the call returns at once.
void ShowInformationBox(const char* caption, const char* text);
// For xrs-sim, which stands in for the operator, and for tests: waits up to `timeoutMs` for a
// top-level box with this caption, copies its text into `text` (when not null), closes it and
// waits until it is gone. Returns false when none appeared (always false on POSIX, which shows no
// boxes).
bool CloseInformationBox(const char* caption, std::string* text, uint32_t timeoutMs);
// True where ShowInformationBox shows a real window that someone must close.
bool InformationBoxIsModal();

}  // namespace platform
