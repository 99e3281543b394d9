/*
 * Answers that a start at logon is neither offered nor set on this system; an attempt to set it
 * fails with a text naming the systemd user unit to enable.
 */
#include "platform/autostart.h"

namespace platform {

bool UserAutostartOffered() { return false; }

bool UserAutostartSet(const std::string&) { return false; }

bool SetUserAutostart(const std::string&, bool, std::string* error) {
  *error = "a start at logon is not offered here: enable the systemd user unit kvt-hub.service";
  return false;
}

bool MachineAutostartSet(const std::string&) { return false; }

}  // namespace platform
