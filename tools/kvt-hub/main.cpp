// kvt-hub: the bridges (the rigctld protocol, Kenwood CAT, the web page) as one program over one
// KVTBridge connection, with the settings in one file.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kvtbridge/diagnostic_log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/stop_handler.h"
#include "platform/threads.h"
#include "platform/tray.h"
#include "tools/kvt-common/options.h"
#include "tools/kvt-hub/hub.h"
#include "tools/kvt-hub/hub_log.h"
#include "tools/kvt-hub/hub_settings.h"
#include "tools/kvt-hub/hub_settings_dialog.h"
#include "tools/kvt-hub/hub_tray.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_reload{false};
void OnStop() { g_stop = true; }
void OnReload() { g_reload = true; }

// How often the file is looked at, in the main loop's 100 ms turns: once a second.
constexpr int kLookEveryTurns = 10;

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-hub [--settings FILE]\n"
      "       kvt-hub --write-settings FROM [--settings FILE]\n"
      "  --settings FILE    the settings file (default kvt-hub.ini in the settings folder for\n"
      "                     every user: %%ProgramData%%\\XRS Plugins on Windows, ~/.config on\n"
      "                     Linux); written with every bridge on 127.0.0.1 (its folder made\n"
      "                     too) when it does not exist; one that is there but cannot be\n"
      "                     read, or is not a plain file, stops every bridge\n"
      "  --write-settings FROM  checks the settings in FROM as the hub reads them and, when\n"
      "                     every line is taken as written, puts them in place of the\n"
      "                     settings file at once; nothing runs (the settings dialog's Apply\n"
      "                     runs it as an administrator where the user may not write the file)\n"
      "\n"
      "It runs the bridges that the settings file enables, kvt-follow's job when its\n"
      "[follow] section does and kvt-scan's when [scan] does. On Windows it shows an icon\n"
      "in the notification area, whose menu quits it, and logs to kvt-hub.log in the\n"
      "temporary folder (and to standard error where it has one); a second start shows\n"
      "the running one's status. Elsewhere it runs until Ctrl-C or SIGTERM, logging to\n"
      "standard error, and SIGHUP reads the settings again. A changed settings file is\n"
      "noticed within about a second and applied: only the bridges whose settings changed\n"
      "restart.\n"
      "exit status: 0 after a stop (on Windows also when nothing could start: the icon stays and\n"
      "says why; and for a second start), 1 when the network cannot start or, without an icon,\n"
      "no bridge, nor the follower, nor the scan could start, 2 for a bad option or no\n"
      "settings folder; with --write-settings 0 when written, 1 when refused or not written\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, writeFrom;
  bool help = false;
  using kvtcommon::OptionValue;
  const auto fileName = [](std::string* into) {
    return [into](const std::string& value, std::string* why) {
      *into = value;
      if (value.empty()) *why = "not a file name";
      return !value.empty();
    };
  };
  const std::vector<kvtcommon::OptionRule> table = {
      {"--settings", OptionValue::Required, fileName(&path)},
      {"--write-settings", OptionValue::Required, fileName(&writeFrom)},
  };
  const kvtcommon::OptionsRead read =
      kvtcommon::ReadOptions(kvtcommon::ArgumentsOf(argc, argv), kvtcommon::WithHelp(&help, table));
  if (help) {
    Usage(stdout);
    return 0;
  }
  if (read.mistake != kvtcommon::OptionMistake::None) {
    std::fprintf(stderr, "kvt-hub: %s\n", read.message.c_str());
    Usage(stderr);
    return 2;
  }
  if (path.empty()) {
    const std::string folder = platform::SharedSettingsDirectory();
    if (folder.empty()) {
      std::fprintf(stderr, "kvt-hub: no settings folder is known here: --settings FILE\n");
      return 2;
    }
    path = folder + "kvt-hub.ini";
  }
  if (!writeFrom.empty()) return kvthub::WriteSettingsStep(writeFrom, path);
  if (platform::TraySupported() && !platform::ClaimSingleInstance("kvt-hub")) return 0;
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "kvt-hub: the network could not be started\n");
    return 1;
  }
  // With an icon there is no console: the log goes to a file bounded as KVTBridge's logs are, and
  // to standard error only where one was given (a redirection, a test).
  const bool desk = platform::TraySupported();
  kvthub::HubLog log(true);
  const std::string logFolder = platform::TempDirectory();
  if (desk) log.OpenFile(logFolder, kvtbridge::kDebugLogBound, kvtbridge::kDebugLogsKept);
  kvthub::SettingsWatch watch(path);
  kvthub::Hub hub(watch.Read(log), log);
  if (!desk) {
    platform::SetStopHandler(OnStop, kvthub::kStopGraceMs + 1000);
    platform::SetReloadHandler(OnReload);
  }
  const int running = hub.Start();
  if (desk) {
    // The icon stays even with no bridge running: it shows why, and the menu can start one.
    kvthub::RunTray(hub, log, watch, logFolder);
  } else if (running == 0 && !hub.Status().follow.running && !hub.Status().scan.running) {
    log.Line("no bridge runs, nor the follower, nor the scan");
    hub.Stop();
    platform::StopHandled();
    return 1;
  } else {
    // Running on, even when a new file stops everything: the next one may mend it.
    for (int turn = 1; !g_stop; ++turn) {
      platform::SleepMs(100);
      if (g_reload.exchange(false)) {
        log.Line("asked to read the settings again (SIGHUP)");
        hub.Apply(watch.Read(log));
      } else if (turn % kLookEveryTurns == 0 && watch.Changed()) {
        log.Line(path + " changed");
        hub.Apply(watch.Read(log));
      }
    }
  }
  const auto begun = std::chrono::steady_clock::now();
  const bool ended = hub.Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begun);
  log.Line("stopped in " + std::to_string(took.count()) + " ms");
  if (!desk) platform::StopHandled();
  if (!ended) platform::EndProcess(0);  // a client stuck in the system: not waited on any longer
  platform::NetCleanup();
  return 0;
}
