/*
 * Turns the hub's status into what the user sees at the notification icon: tooltip, menu, status
 * window and balloons. The functions that build text take the status as an argument and keep
 * nothing between calls. RunTray holds the state: the addresses from the settings, the last known
 * connection and whether failed bridges were already announced. Its handlers share that state by
 * reference and ask the hub for a new status when they need one. A refresh applies a changed
 * settings file first, then sets look and tooltip from the resulting status, and last shows
 * balloons for what is new.
 */
#include "tools/kvt-hub/hub_tray.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "allowlist/allowlist.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/settings_dialog.h"
#include "platform/tray.h"
#include "tools/kvt-hub/hub_icons.h"
#include "tools/kvt-hub/hub_settings_dialog.h"

namespace kvthub {
namespace {

// 0 stays free for separators. Bridges take the ids from kToggleBridge up, so the bridge at index
// 2 has id 102, and a new fixed entry must stay below 100 to keep clear of them.
enum MenuId : int {
  kOpenPage = 1,
  kShowStatus,
  kOpenLog,
  kOpenSettings,
  kQuit,
  kToggleFollow,
  kChangeSettings,
  kToggleScan,
  kHelp,
  kAbout,
  kToggleBridge = 100,  // + the bridge's index in kBridgeKinds
};

// Windows gives a notification icon's tip 128 characters, and the last one is the terminating
// null.
constexpr size_t kTooltipBound = 127;
constexpr size_t kStatusLogLines = 30;

// Whole-number arithmetic keeps every hertz: 7074000 splits into 7 and 74000, and padding to six
// digits gives "7.074000 MHz". Without the padding it would read 7.74000.
std::string Megahertz(int64_t hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld MHz", static_cast<long long>(hz / 1000000),
                static_cast<long long>(hz % 1000000));
  return text;
}

std::string Clock(std::time_t when) {
  char text[16] = "";
  std::tm local{};
  // localtime is not thread-safe, but only the icon's thread formats times.
  const std::tm* now = std::localtime(&when);
  // localtime returns null for a time it cannot convert; the zeroed `local` then stands in, so
  // strftime still has valid fields and gives 00:00:00.
  if (now != nullptr) local = *now;
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// Parts that the receiver has not reported are left out. An unknown power is not taken for off:
// only a reported 0 adds "(off)".
std::string ReceiverLine(const kvtclient::ReceiverState& receiver) {
  std::string line = receiver.receiver.value_or("receiver");
  if (receiver.frequency) line += " " + Megahertz(*receiver.frequency);
  if (receiver.mode) line += " " + *receiver.mode;
  if (receiver.power && *receiver.power == 0) line += " (off)";
  return line;
}

}  // namespace

// Builds two versions side by side, `named` with the clients' programs and `counts` with numbers
// only, and uses the fuller one if it fits.
std::string TooltipText(const HubStatus& status) {
  std::string head = status.receiver.connected ? ReceiverLine(status.receiver)
                                               : std::string("KVTBridge does not answer");
  // One line a bridge, then the follower's; a running bridge's clients named by their programs
  // (their addresses where the program is not known) while that fits the bound.
  std::vector<std::string> counts, named;
  for (const BridgeStatus& bridge : status.bridges) {
    const std::string name = SectionName(bridge.kind);
    if (!bridge.running) {
      // A bridge that is not running has no clients to name, so both versions get the same line; a
      // recorded problem tells a failure from a plain stop.
      counts.push_back(name + (bridge.problem.empty() ? " stopped" : " failed"));
      named.push_back(counts.back());
      continue;
    }
    counts.push_back(name + " " + std::to_string(bridge.clients.size()));
    // Starts from the count line, so two clients read as the section name, "2: " and then both
    // programs with a comma between them.
    std::string line = counts.back();
    for (size_t i = 0; i < bridge.clients.size(); ++i) {
      const kvtserver::ClientInfo& client = bridge.clients[i];
      line += (i == 0 ? ": " : ", ") +
              (client.program.empty() ? allowlist::IPv4Text(client.address) : client.program);
    }
    named.push_back(line);
  }
  const FollowStatus& follow = status.follow;
  // The order of the tests matters: enabled says something only once running is ruled out, and
  // enabled without running means a failure.
  const std::string followLine = std::string("follow ") + (follow.running   ? "running"
                                                           : follow.enabled ? "failed"
                                                                            : "off");
  counts.push_back(followLine);
  named.push_back(followLine);
  std::string text;
  // Named lines are tried first. If neither version fits, the loop ends with the counts in `text`,
  // and those are cut below.
  for (const std::vector<std::string>* lines : {&named, &counts}) {
    text = head;
    for (const std::string& line : *lines) text += "\n" + line;
    if (text.size() <= kTooltipBound) break;
  }
  // Even the counts can be too long, because nothing here bounds the receiver's name and mode in
  // the head. A cut may fall just after a space or a line break, which the next loop takes off.
  if (text.size() > kTooltipBound) text.resize(kTooltipBound);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

namespace {

// Rows lined up in columns two spaces apart, as the status window's fixed-pitch font shows them.
std::vector<std::string> Columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const std::vector<std::string>& row : rows) {
    // Rows may differ in length: the list grows to the longest row so far, and new widths start at
    // 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::vector<std::string> lines;
  for (const std::vector<std::string>& row : rows) {
    std::string line;
    // The last cell of a row is not padded, so short rows do not end in a run of spaces. In a
    // column 7 wide, the cell "-" gets 7 - 1 + 2 = 8 spaces, which puts the next column two past
    // the widest cell.
    for (size_t i = 0; i < row.size(); ++i)
      line +=
          i + 1 == row.size() ? row[i] : row[i] + std::string(widths[i] - row[i].size() + 2, ' ');
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<platform::TrayStatusSection> StatusSections(const HubStatus& status,
                                                        const std::string& kvtAddress,
                                                        const std::vector<std::string>& logLines) {
  std::vector<platform::TrayStatusSection> sections;
  sections.push_back(
      {"KVTBridge at " + kvtAddress + ": " +
           (status.receiver.connected ? "answers" : "does not answer"),
       {status.receiver.connected
            ? "Receiver: " + ReceiverLine(status.receiver)
            : "Check that the receiver application runs with KVTBridge loaded and its About box "
              "closed, and the [kvtbridge] address in the settings."}});
  for (const BridgeStatus& bridge : status.bridges) {
    platform::TrayStatusSection section;
    section.title = std::string(SectionName(bridge.kind)) + " bridge, " + bridge.address + ": ";
    // Running is tested first, then whether a problem is recorded, the same order as in
    // TooltipText and BridgeItem, so that window, tooltip and menu agree about a bridge.
    if (bridge.running) {
      section.title += std::to_string(bridge.clients.size()) + " client" +
                       (bridge.clients.size() == 1 ? "" : "s");
      // The headings are an ordinary first row, so that Columns counts them in the widths. With no
      // clients the rows are dropped and a single line says so.
      std::vector<std::vector<std::string>> rows = {
          {"Program", "Address", "Since", "Last command"}};
      for (const kvtserver::ClientInfo& client : bridge.clients) {
        rows.push_back({client.program.empty()
                            ? "-"
                            : client.program + " (pid " + std::to_string(client.processId) + ")",
                        allowlist::IPv4Text(client.address), Clock(client.since),
                        client.lastCommand.empty() ? "-" : client.lastCommand});
      }
      section.lines =
          bridge.clients.empty() ? std::vector<std::string>{"no clients"} : Columns(rows);
    } else if (!bridge.problem.empty()) {
      section.title += "not running";
      section.lines = {bridge.problem};
    } else {
      section.title += "stopped";
      section.lines = {"stopped from the menu; choose it there to start it again"};
    }
    sections.push_back(section);
  }
  // The title gives the state and the line below it the follower's last message, or "-" when there
  // is none; the balloon for a failed start shows the same message.
  const FollowStatus& follow = status.follow;
  sections.push_back({"kvt-follow" + (follow.source.empty() ? "" : " with " + follow.source) +
                          ": " +
                          (follow.running   ? "running"
                           : follow.enabled ? "not running"
                                            : "off"),
                      {follow.last.empty() ? "-" : follow.last}});
  const ScanStatus& scan = status.scan;
  sections.push_back({"kvt-scan" + (scan.what.empty() ? "" : " of " + scan.what) + ": " +
                          (scan.running   ? "running"
                           : scan.enabled ? "not running"
                                          : "off"),
                      {scan.last.empty() ? "-" : scan.last}});
  platform::TrayStatusSection log{"Log", {}};
  // Sizes are unsigned, so the comparison must come before the subtraction. 200 lines are shown
  // from index 170, and 12 lines from index 0.
  const size_t from = logLines.size() > kStatusLogLines ? logLines.size() - kStatusLogLines : 0;
  log.lines.assign(logLines.begin() + static_cast<std::ptrdiff_t>(from), logLines.end());
  sections.push_back(log);
  return sections;
}

namespace {

// The menu's line for a bridge: ticked while it runs; one that could not start says so.
platform::TrayMenuItem BridgeItem(const BridgeStatus& bridge, int id) {
  const std::string text = std::string(ToolName(bridge.kind)) + " on " + bridge.address;
  if (bridge.running) return {id, text, true};
  // Choosing a failed bridge and choosing a stopped one do the same: RunTray tries to start any
  // bridge that is not running.
  return {id, text + (bridge.problem.empty() ? " (stopped)" : " (failed: choose to try again)"),
          false};
}

// The clients that a Quit would cut off, for its question; empty when there are none.
std::string ConnectedClients(const HubStatus& status) {
  std::string list;
  size_t count = 0;
  for (const BridgeStatus& bridge : status.bridges) {
    for (const kvtserver::ClientInfo& client : bridge.clients) {
      ++count;
      list += "\n  " +
              (client.program.empty()
                   ? allowlist::IPv4Text(client.address)
                   : client.program + " (" + std::to_string(client.processId) + ")") +
              " on " + SectionName(bridge.kind);
    }
  }
  // RunTray takes the empty string as leave to quit without a question.
  if (count == 0) return std::string();
  return std::to_string(count) + (count == 1 ? " client is" : " clients are") +
         " connected:" + list + "\n\nQuit closes their connections and stops every bridge.";
}

// The installed guide beside the tools: docs/kvt-hub.html, else the Markdown it is made from;
// empty when neither is there.
std::string InstalledGuide() {
  const std::string folder = platform::ExecutableDirectory();
  // The folder's own last character serves as the separator after docs, so the path keeps one
  // style. This needs a folder that ends in a separator; an empty one gives a path relative to the
  // working directory.
  const char separator = folder.empty() ? '/' : folder.back();
  for (const char* name : {"kvt-hub.html", "kvt-hub.md"}) {
    const std::string path = folder + "docs" + separator + name;
    // The test is opening the file for reading, so a guide that is there but cannot be read is
    // passed over for the next name.
    if (std::ifstream(path).good()) return path;
  }
  return std::string();
}

}  // namespace

std::vector<platform::TrayMenuItem> MenuItems(const HubStatus& status) {
  std::vector<platform::TrayMenuItem> items = {{kShowStatus, "Show the status", false},
                                               {kOpenPage, "Open the web page", false},
                                               {kOpenLog, "Open the log", false},
                                               {kOpenSettings, "Open the settings", false}};
  if (platform::SettingsDialogSupported())
    items.push_back({kChangeSettings, "Change the settings...", false});
  items.push_back({0, "", false});
  // Pairs the two lists by position, so the status must hold a bridge for each entry of
  // kBridgeKinds, in the same order. The id carries that position back to RunTray.
  for (size_t i = 0; i < kBridgeKinds.size(); ++i)
    items.push_back(BridgeItem(status.bridges[i], kToggleBridge + static_cast<int>(i)));
  const FollowStatus& follow = status.follow;
  // The tick follows running, not enabled: a follower that is enabled but failed has no tick, and
  // choosing it tries to start it again.
  items.push_back({kToggleFollow,
                   "kvt-follow" +
                       (follow.source.empty() ? std::string(" (no transceiver in the settings)")
                                              : " with " + follow.source) +
                       (follow.running   ? ""
                        : follow.enabled ? " (failed)"
                                         : " (off)"),
                   follow.running});
  const ScanStatus& scan = status.scan;
  items.push_back({kToggleScan,
                   "kvt-scan" +
                       (scan.what.empty() ? std::string(" (nothing to scan in the settings)")
                                          : " of " + scan.what) +
                       (scan.running   ? ""
                        : scan.enabled ? " (failed)"
                                       : " (off)"),
                   scan.running});
  items.push_back({0, "", false});
  items.push_back({kHelp, "Help", false});
  items.push_back({kAbout, "About kvt-hub", false});
  items.push_back({kQuit, "Quit", false});
  return items;
}

void RunTray(Hub& hub, HubLog& log, SettingsWatch& watch, const std::string& logFolder) {
  const std::string& settingsPath = watch.Path();
  // The KVTBridge address and the page as the settings say now: a reload may move them.
  std::string kvtAddress, page;
  // Must run after every reload, since the handlers read these two strings and not the settings;
  // otherwise the menu would open the old page and a balloon would name the old address.
  const auto addresses = [&] {
    const Settings settings = hub.CurrentSettings();
    kvtAddress = settings.kvtHost + ":" + std::to_string(settings.kvtPort);
    const BridgeSettings& web = settings.Bridge(BridgeKind::Web);
    page = "http://" + (web.listen.empty() || web.listen == "0.0.0.0" ? "127.0.0.1" : web.listen) +
           ":" + std::to_string(web.port) + "/";
  };
  addresses();
  const std::string logPath = logFolder + LogFileName(0);
  // Tells the first contact from a return: only a return gets a balloon. As `connected` starts
  // false too, a receiver that is away from the start gives no balloon either, and the tooltip
  // says that KVTBridge does not answer.
  bool everConnected = false;
  bool connected = false;
  bool announced = false;  // the bridges that could not start, once the icon is there
  platform::TrayHandlers handlers;
  handlers.menu = [&] { return MenuItems(hub.Status()); };
  // The ids are distinct, so at most one of the tests below matches, and an id that none of them
  // knows does nothing.
  handlers.chosen = [&](int id) {
    if (id == kOpenPage && !platform::OpenWithDesktop(page)) log.Line("cannot open " + page);
    if (id == kShowStatus) platform::ShowTrayStatus();
    if (id == kOpenLog && !platform::OpenTextFile(logPath)) log.Line("cannot open " + logPath);
    if (id == kOpenSettings && !platform::OpenWithDesktop(settingsPath))
      log.Line("cannot open " + settingsPath);
    if (id == kChangeSettings) {
      ShowHubSettingsDialog(hub, log, watch);
      // Apply in the dialog may have moved the KVTBridge address or the web page. Recomputing is
      // harmless when nothing was applied.
      addresses();
    }
    if (id == kHelp) {
      const std::string guide = InstalledGuide();
      if (guide.empty()) {
        platform::ShowTrayBalloon("The guide is not installed",
                                  "kvt-hub looks for docs\\kvt-hub.html (or .md) beside " +
                                      platform::ExecutableDirectory(),
                                  true);
      } else if (!platform::OpenWithDesktop(guide)) {
        log.Line("cannot open " + guide);
      }
    }
    if (id == kAbout) {
      const std::string text = std::string("kvt-hub ") + KVT_HUB_VERSION +
                               "\r\nThe receiver's bridges: rigctld, Kenwood CAT, the web page and "
                               "kvt-follow, over one KVTBridge connection.\r\n\r\nSettings: " +
                               settingsPath + "\r\nLog: " + logPath;
      platform::ShowInformationBox("About kvt-hub", text.c_str());
    }
    if (id == kQuit) {
      const std::string clients = ConnectedClients(hub.Status());
      // Asks only when somebody would be cut off; with no clients connected, Quit acts at once.
      if (clients.empty() || platform::AskTray("Quit kvt-hub?", clients)) platform::TrayQuit();
    }
    // The direction comes from the status at this moment, not from the tick the user saw, which
    // may be out of date. The start is tried only when the follower is not running, and the
    // balloon reads the status again to get the message left by the failed attempt.
    if (id == kToggleFollow && hub.Status().follow.running) {
      hub.StopFollow();
    } else if (id == kToggleFollow && !hub.StartFollow()) {
      platform::ShowTrayBalloon("kvt-follow cannot start", hub.Status().follow.last, true);
    }
    if (id == kToggleScan && hub.Status().scan.running) {
      hub.StopScan();
    } else if (id == kToggleScan && !hub.StartScan()) {
      platform::ShowTrayBalloon("kvt-scan cannot start", hub.Status().scan.last, true);
    }
    // Undoes the sum made in MenuItems: 101 - 100 gives index 1 of kBridgeKinds. The upper bound
    // keeps a larger id from reading past the end of the array.
    if (id >= kToggleBridge && id < kToggleBridge + static_cast<int>(kBridgeKinds.size())) {
      const BridgeKind kind = kBridgeKinds[static_cast<size_t>(id - kToggleBridge)];
      // The status is indexed here by the kind's own value, but by position in kBridgeKinds in
      // MenuItems. The two must agree, or a click would test one bridge and switch another.
      if (hub.Status().bridges[static_cast<size_t>(kind)].running) {
        hub.StopBridge(kind);
      } else if (!hub.StartBridge(kind)) {
        platform::ShowTrayBalloon(std::string(ToolName(kind)) + " cannot start",
                                  hub.Status().bridges[static_cast<size_t>(kind)].problem, true);
      }
    }
  };
  handlers.refresh = [&](platform::TrayLook* look, std::string* tooltip) {
    // Comes before the status is taken, so that the look, tooltip and balloons below already speak
    // of the new settings.
    if (watch.Changed()) {
      log.Line(settingsPath + " changed");
      const ReloadPlan plan = hub.Apply(watch.Read(log));
      addresses();
      // A file that changed without giving the plan anything to do is applied silently.
      if (!plan.Empty()) platform::ShowTrayBalloon("Settings applied", PlanText(plan), false);
      announced = false;  // what the new settings keep from starting is said again
    }
    // One status serves the whole refresh, so that icon, tooltip and balloons cannot contradict
    // each other.
    const HubStatus status = hub.Status();
    *look = status.health == Health::Well                  ? platform::TrayLook::Well
            : status.health == Health::ReceiverUnreachable ? platform::TrayLook::Warning
                                                           : platform::TrayLook::Error;
    *tooltip = TooltipText(status);
    // `announced` is set only after the loop, so each bridge with a problem gets its balloon in
    // the same refresh, and later refreshes stay quiet until the file changes. A failed start from
    // the menu has its own balloon in `chosen`.
    for (const BridgeStatus& bridge : status.bridges) {
      if (!announced && !bridge.problem.empty())
        platform::ShowTrayBalloon(std::string(ToolName(bridge.kind)) + " cannot start",
                                  bridge.problem, true);
    }
    announced = true;
    // Acts on a change only: a receiver that stays away for an hour is announced once, not at
    // every refresh.
    if (status.receiver.connected != connected) {
      connected = status.receiver.connected;
      if (!connected) {
        platform::ShowTrayBalloon(
            "The receiver cannot be reached",
            "KVTBridge at " + kvtAddress +
                " does not answer. Check that the receiver application runs with KVTBridge "
                "loaded and its About box closed, and the address in the settings' [kvtbridge] "
                "section. The bridges wait and carry on once it answers.",
            true);
      } else if (everConnected) {
        platform::ShowTrayBalloon("The receiver is back", ReceiverLine(status.receiver), false);
      }
      // Must come after the test above, which needs the value from before this connection; set
      // earlier, it would announce the first contact as a return.
      everConnected = everConnected || connected;
    }
  };
  // Asks the log for 200 lines, of which StatusSections shows at most the last kStatusLogLines.
  handlers.status = [&] { return StatusSections(hub.Status(), kvtAddress, log.Last(200)); };
  // At logoff or shutdown Windows ends the process soon after asking: everything stops within
  // the hub's stop bound first, so that clients see their connections closed and the ports free.
  handlers.sessionEnding = [&] {
    log.Line("the session ends: stopping");
    // The steady clock is not moved by changes to the system's time, so the logged duration holds
    // even if the clock is set meanwhile.
    const auto begun = std::chrono::steady_clock::now();
    hub.Stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    log.Line("stopped in " + std::to_string(took.count()) + " ms at the session's end");
    // Comes last because nothing after it can be counted on to run: the hub must be stopped and
    // the duration logged by then.
    platform::EndProcess(0);
  };
  const platform::TrayIcons icons{KVT_HUB_ICON_OK, KVT_HUB_ICON_TROUBLE, KVT_HUB_ICON_ERROR};
  // The handlers hold references to this function's locals, which live on because this call
  // returns only when the icon is done.
  if (!platform::RunTray("kvt-hub", icons, handlers))
    log.Line("the notification icon cannot be shown");
}

}  // namespace kvthub
