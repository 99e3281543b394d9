// kvt-hub on a desktop with a notification area (Windows): the icon's look and tooltip, its menu,
// the status window's text and the balloons, over a running Hub. Runs on the icon's thread
// (platform::RunTray) until the menu's Quit.
#pragma once

#include <string>
#include <vector>

#include "platform/tray.h"
#include "tools/kvt-hub/hub.h"
#include "tools/kvt-hub/hub_log.h"
#include "tools/kvt-hub/hub_reload.h"

namespace kvthub {

// The tooltip: the receiver's name and frequency, and the clients per bridge (at most 127
// characters, the system's bound).
std::string TooltipText(const HubStatus& status);
// The status window's parts: KVTBridge and the receiver; each bridge with its state, address and
// clients (program, address, since when, last command, in columns); the follower; the log's last
// lines.
std::vector<platform::TrayStatusSection> StatusSections(const HubStatus& status,
                                                        const std::string& kvtAddress,
                                                        const std::vector<std::string>& logLines);

// The icon's menu, top to bottom (id 0: a separator): the status, the page, the log and the
// settings; a line per bridge and the follower's, ticked while it runs, each saying whether it
// failed or was stopped; Help, About and Quit.
std::vector<platform::TrayMenuItem> MenuItems(const HubStatus& status);

// Runs the icon, its menu and windows until Quit; `watch`'s file is what the menu opens, and it is
// looked at on every refresh and applied when it changed; `logFolder` is the log's folder. Returns
// once the hub has stopped.
void RunTray(Hub& hub, HubLog& log, SettingsWatch& watch, const std::string& logFolder);

}  // namespace kvthub
