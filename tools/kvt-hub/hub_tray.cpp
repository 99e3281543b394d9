#include "tools/kvt-hub/hub_tray.h"

#include <cstdio>
#include <ctime>

#include "allowlist/allowlist.h"
#include "platform/settings_dialog.h"
#include "platform/tray.h"
#include "tools/kvt-hub/hub_settings_dialog.h"

namespace kvthub {
namespace {

enum MenuId : int {
  kOpenPage = 1,
  kShowStatus,
  kOpenLogs,
  kOpenSettings,
  kQuit,
  kToggleFollow,
  kChangeSettings,
  kToggleBridge = 100,  // + the bridge's index in kBridgeKinds
};

constexpr size_t kTooltipBound = 127;
constexpr size_t kStatusLogLines = 30;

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
  if (now != nullptr) local = *now;
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string ReceiverLine(const kvtclient::ReceiverState& receiver) {
  std::string line = receiver.receiver.value_or("receiver");
  if (receiver.frequency) line += " " + Megahertz(*receiver.frequency);
  if (receiver.mode) line += " " + *receiver.mode;
  if (receiver.power && *receiver.power == 0) line += " (off)";
  return line;
}

}  // namespace

std::string TooltipText(const HubStatus& status) {
  std::string text = status.receiver.connected ? ReceiverLine(status.receiver)
                                               : std::string("KVTBridge does not answer");
  text += "\n";
  for (const BridgeStatus& bridge : status.bridges) {
    if (bridge.running) {
      text +=
          std::string(SectionName(bridge.kind)) + " " + std::to_string(bridge.clients.size()) + " ";
    } else if (!bridge.problem.empty()) {
      text += std::string(SectionName(bridge.kind)) + " failed ";
    }
  }
  if (text.size() > kTooltipBound) text.resize(kTooltipBound);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string StatusText(const HubStatus& status, const std::string& kvtAddress,
                       const std::vector<std::string>& logLines) {
  std::string text = "KVTBridge at " + kvtAddress + ": " +
                     (status.receiver.connected ? "answers" : "does not answer") + "\r\n";
  if (status.receiver.connected) text += "Receiver: " + ReceiverLine(status.receiver) + "\r\n";
  for (const BridgeStatus& bridge : status.bridges) {
    text += "\r\n" + std::string(SectionName(bridge.kind)) + " bridge, " + bridge.address + ": ";
    if (bridge.running) {
      text += std::to_string(bridge.clients.size()) + " client" +
              (bridge.clients.size() == 1 ? "" : "s") + "\r\n";
      for (const kvtserver::ClientInfo& client : bridge.clients) {
        text += "  " + allowlist::IPv4Text(client.address) + "  since " + Clock(client.since) +
                "  last: " + (client.lastCommand.empty() ? "-" : client.lastCommand) + "\r\n";
      }
    } else if (!bridge.problem.empty()) {
      text += "not running: " + bridge.problem + "\r\n";
    } else {
      text += "stopped\r\n";
    }
  }
  const FollowStatus& follow = status.follow;
  text += "\r\nkvt-follow" + (follow.source.empty() ? "" : " with " + follow.source) + ": " +
          (follow.running   ? "running"
           : follow.enabled ? "not running"
                            : "off") +
          (follow.last.empty() ? "" : "; " + follow.last) + "\r\n";
  text += "\r\nLog:\r\n";
  const size_t from = logLines.size() > kStatusLogLines ? logLines.size() - kStatusLogLines : 0;
  for (size_t i = from; i < logLines.size(); ++i) text += logLines[i] + "\r\n";
  return text;
}

void RunTray(Hub& hub, HubLog& log, SettingsWatch& watch, const std::string& logFolder) {
  const std::string& settingsPath = watch.Path();
  // The KVTBridge address and the page as the settings say now: a reload may move them.
  std::string kvtAddress, page;
  const auto addresses = [&] {
    const Settings settings = hub.CurrentSettings();
    kvtAddress = settings.kvtHost + ":" + std::to_string(settings.kvtPort);
    const BridgeSettings& web = settings.Bridge(BridgeKind::Web);
    page = "http://" + (web.listen.empty() || web.listen == "0.0.0.0" ? "127.0.0.1" : web.listen) +
           ":" + std::to_string(web.port) + "/";
  };
  addresses();
  bool everConnected = false;
  bool connected = false;
  bool announced = false;  // the bridges that could not start, once the icon is there
  platform::TrayHandlers handlers;
  handlers.menu = [&] {
    const HubStatus status = hub.Status();
    std::vector<platform::TrayMenuItem> items = {{kOpenPage, "Open the web page", false},
                                                 {kShowStatus, "Show the status", false},
                                                 {kOpenLogs, "Open the logs folder", false},
                                                 {kOpenSettings, "Open the settings", false}};
    if (platform::SettingsDialogSupported())
      items.push_back({kChangeSettings, "Change the settings...", false});
    items.push_back({0, "", false});
    for (size_t i = 0; i < kBridgeKinds.size(); ++i) {
      const BridgeStatus& bridge = status.bridges[i];
      items.push_back(
          {kToggleBridge + static_cast<int>(i),
           std::string(ToolName(bridge.kind)) + " on " + bridge.address + " (for this run only)",
           bridge.running});
    }
    items.push_back(
        {kToggleFollow,
         "kvt-follow" +
             (status.follow.source.empty() ? std::string(" (no transceiver in the settings)")
                                           : " with " + status.follow.source) +
             " (for this run only)",
         status.follow.running});
    items.push_back({0, "", false});
    items.push_back({kQuit, "Quit", false});
    return items;
  };
  handlers.chosen = [&](int id) {
    if (id == kOpenPage && !platform::OpenWithDesktop(page)) log.Line("cannot open " + page);
    if (id == kShowStatus) platform::ShowTrayStatus();
    if (id == kOpenLogs && !platform::OpenWithDesktop(logFolder))
      log.Line("cannot open " + logFolder);
    if (id == kOpenSettings && !platform::OpenWithDesktop(settingsPath))
      log.Line("cannot open " + settingsPath);
    if (id == kChangeSettings) {
      ShowHubSettingsDialog(hub, log, watch);
      addresses();
    }
    if (id == kQuit) platform::TrayQuit();
    if (id == kToggleFollow && hub.Status().follow.running) {
      hub.StopFollow();
    } else if (id == kToggleFollow && !hub.StartFollow()) {
      platform::ShowTrayBalloon("kvt-follow cannot start", hub.Status().follow.last, true);
    }
    if (id >= kToggleBridge && id < kToggleBridge + static_cast<int>(kBridgeKinds.size())) {
      const BridgeKind kind = kBridgeKinds[static_cast<size_t>(id - kToggleBridge)];
      if (hub.Status().bridges[static_cast<size_t>(kind)].running) {
        hub.StopBridge(kind);
      } else if (!hub.StartBridge(kind)) {
        platform::ShowTrayBalloon(std::string(ToolName(kind)) + " cannot start",
                                  hub.Status().bridges[static_cast<size_t>(kind)].problem, true);
      }
    }
  };
  handlers.refresh = [&](platform::TrayLook* look, std::string* tooltip) {
    if (watch.Changed()) {
      log.Line(settingsPath + " changed");
      const ReloadPlan plan = hub.Apply(watch.Read(log));
      addresses();
      if (!plan.Empty()) platform::ShowTrayBalloon("Settings applied", PlanText(plan), false);
      announced = false;  // what the new settings keep from starting is said again
    }
    const HubStatus status = hub.Status();
    *look = status.health == Health::Well                  ? platform::TrayLook::Well
            : status.health == Health::ReceiverUnreachable ? platform::TrayLook::Warning
                                                           : platform::TrayLook::Error;
    *tooltip = TooltipText(status);
    for (const BridgeStatus& bridge : status.bridges) {
      if (!announced && !bridge.problem.empty())
        platform::ShowTrayBalloon(std::string(ToolName(bridge.kind)) + " cannot start",
                                  bridge.problem, true);
    }
    announced = true;
    if (status.receiver.connected != connected) {
      connected = status.receiver.connected;
      if (!connected) {
        platform::ShowTrayBalloon("The receiver cannot be reached",
                                  "KVTBridge at " + kvtAddress + " does not answer", true);
      } else if (everConnected) {
        platform::ShowTrayBalloon("The receiver is back", ReceiverLine(status.receiver), false);
      }
      everConnected = everConnected || connected;
    }
  };
  handlers.statusText = [&] { return StatusText(hub.Status(), kvtAddress, log.Last(200)); };
  if (!platform::RunTray("kvt-hub", handlers)) log.Line("the notification icon cannot be shown");
}

}  // namespace kvthub
