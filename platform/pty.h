// The pseudo-terminal of kvt-cat --pty (win32/pty.cpp, posix/pty.cpp): POSIX only.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A pseudo-terminal that serial-port programs open by the name of a link to it. Our side reads what
// they write and writes what they read.
struct Pty {
  int master = -1;     // our side (POSIX descriptor); -1 when none
  int terminal = -1;   // the programs' side, held open by us so that it outlives each program
  std::string device;  // e.g. /dev/pts/3
  std::string link;    // the path programs open
};
// True where OpenPty can succeed (POSIX); Windows has no pseudo-terminals.
bool PtySupported();
// Creates a pseudo-terminal in raw mode (no echo, no line editing, bytes as they are) and links
// `linkPath` to its device. A link left by an earlier run (to a /dev/pts device) is replaced; any
// other file there is not. False with the reason in `error`.
bool OpenPty(const std::string& linkPath, Pty* pty, std::string* error);
// Waits up to `timeoutMs` for bytes from the programs' side: the count read, 0 when none came,
// -1 on an error.
int ReadPty(Pty& pty, void* buffer, int length, uint32_t timeoutMs);
// Writes all of `data` unless no program takes it within `timeoutMs` (the terminal's buffer is
// full): false then, with the rest dropped.
bool WritePty(Pty& pty, const void* data, int length, uint32_t timeoutMs);
// Removes the link (if it still leads to this terminal) and closes both sides.
void ClosePty(Pty& pty);

}  // namespace platform
