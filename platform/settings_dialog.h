// A program's settings in a window of their own, and an administrator's consent to write them
// (win32/settings_dialog.cpp; posix/settings_dialog.cpp says neither is offered): kvt-hub's
// settings dialog on Windows.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// True where ShowSettingsDialog shows one (Windows).
bool SettingsDialogSupported();

// One field: a text box, or a tick (its value "yes" or "no").
struct SettingsField {
  std::string group;  // the heading it stands under; a field whose group differs from the one
                      // before it starts a new heading
  std::string label;
  std::string value;  // at the start
  bool tick = false;
  bool newColumn = false;  // its heading starts the next column
};

struct SettingsDialogHandlers {
  // Why `value` cannot be taken for field `index`; empty when it can. Asked as the field is typed,
  // and the answer shown beside it.
  std::function<std::string(size_t index, const std::string& value)> check;
  // Apply: the values, in the fields' order. True when they were taken; `message` is shown below
  // the fields either way (what was applied, or why not).
  std::function<bool(const std::vector<std::string>& values, std::string* message)> apply;
  std::string note;  // shown below the fields at the start
};

// Shows the dialog titled `title` and returns once it is closed: its own message loop runs on the
// calling thread, which serves the caller's other windows meanwhile. Shown again while open, it
// comes forward instead. False where none is offered, or its window cannot be made.
bool ShowSettingsDialog(const std::string& title, const std::vector<SettingsField>& fields,
                        const SettingsDialogHandlers& handlers);

// Runs `program` with `arguments` (one command line, each argument quoted) as an administrator
// and waits for its end: Windows asks for an administrator's consent first (the verb "runas").
// True with the program's exit status in `status`; false with the reason in `why` (the consent
// refused, the program not started, no such step here).
bool RunAsAdministrator(const std::string& program, const std::string& arguments, int* status,
                        std::string* why);

}  // namespace platform
