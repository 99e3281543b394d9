#include "platform/pty.h"

namespace platform {

// Windows has no pseudo-terminals: a virtual COM port pair takes their place (docs/kvt-cat.md).
bool PtySupported() { return false; }

bool OpenPty(const std::string&, Pty* pty, std::string* error) {
  *pty = Pty();
  *error =
      "pseudo-terminals exist on Linux and other POSIX systems only; on Windows use a "
      "virtual COM port pair (see docs/kvt-cat.md)";
  return false;
}

int ReadPty(Pty&, void*, int, uint32_t) { return -1; }

bool WritePty(Pty&, const void*, int, uint32_t) { return false; }

void ClosePty(Pty& pty) { pty = Pty(); }

}  // namespace platform
