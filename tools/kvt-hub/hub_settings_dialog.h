// kvt-hub's settings dialog (Windows): every key of kvt-hub.ini as a field, each checked as it is
// typed by the reader's own rules, and Apply, which writes the file (with an administrator's
// consent where the user may not change it) and applies it at once, as a changed file is.
#pragma once

#include <string>
#include <vector>

#include "platform/settings_dialog.h"
#include "tools/kvt-hub/hub.h"
#include "tools/kvt-hub/hub_log.h"
#include "tools/kvt-hub/hub_reload.h"
#include "tools/kvt-hub/hub_settings.h"

namespace kvthub {

// The fields for `settings`, in the file's order: [kvtbridge] address; each bridge's enabled,
// listen, port, allow, read-only ([rigctld], [cat]), serial ([cat]), host-name ([web]); [follow]'s
// enabled, source, offset, mode, direction, interval, allow. Each field's group is its section
// ("[cat]") and its label the key.
std::vector<platform::SettingsField> DialogFields(const Settings& settings);
// Why `value` cannot be taken for `field`; empty when it can. An empty allow, listen, serial,
// host-name or source leaves its line out (the key's default); any other value is checked by the
// reader's own rules.
std::string CheckDialogValue(const platform::SettingsField& field, const std::string& value);
// The settings file's text for the fields' values.
std::string DialogText(const std::vector<platform::SettingsField>& fields,
                       const std::vector<std::string>& values);

// Shows the dialog over the running hub until it is closed (the icon's thread), saying below the
// fields what the file got wrong, if anything. `watch`'s file is what Apply writes; it is then read
// again and applied.
void ShowHubSettingsDialog(Hub& hub, HubLog& log, SettingsWatch& watch);

// kvt-hub --write-settings FROM: the text in FROM checked as the hub reads it and, when every line
// is taken as written, put in place of `path` whole at once. The administrator's step of Apply.
// The exit status: 0 written, 1 refused (each mistake on standard error) or not written.
int WriteSettingsStep(const std::string& from, const std::string& path);

}  // namespace kvthub
