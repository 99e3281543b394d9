#include "platform/settings_dialog.h"

#include "platform/testing.h"

namespace platform {

// Elsewhere the settings are a file the user edits, applied when it changes.
bool SettingsDialogSupported() { return false; }

bool ShowSettingsDialog(const std::string&, const std::vector<SettingsField>&,
                        const SettingsDialogHandlers&) {
  return false;
}

bool RunAsAdministrator(const std::string&, const std::string&, int*, std::string* why) {
  *why = "not offered on this system";
  return false;
}

std::vector<ShownControl> ShownSettingsDialog(const std::string&) { return {}; }

}  // namespace platform
