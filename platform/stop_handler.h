// A program's stop on the user's request (win32/stop_handler.cpp, posix/stop_handler.cpp).
#pragma once

#include <cstdint>

namespace platform {

// Calls `handler` (on a thread of the system's choosing; it must only set a flag) when the user
// asks the program to stop: Ctrl-C, Ctrl-Break, SIGTERM or SIGHUP, the console window closed. On
// Windows the process is ended shortly after a console close, logoff or shutdown event returns, so
// the handler waits up to `graceMs` there for the program to finish on its own.
void SetStopHandler(void (*handler)(), uint32_t graceMs);
// The program calls this once it has finished after a stop request, ending the wait above.
void StopHandled();
// Calls `handler` (as above: it must only set a flag) when the program is asked to read its
// settings again: SIGHUP on POSIX (systemd's `ExecReload=kill -HUP $MAINPID`), which then no longer
// stops it. Called after SetStopHandler. False where the system has no such request (Windows): a
// program there notices a changed file by itself.
bool SetReloadHandler(void (*handler)());

}  // namespace platform
