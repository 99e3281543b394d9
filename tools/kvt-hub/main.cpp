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
#include "tools/kvt-hub/hub_tray.h"

namespace {

std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-hub [--settings FILE]\n"
      "  --settings FILE    the settings file (default kvt-hub.ini in the settings folder for\n"
      "                     every user: %%ProgramData%%\\XRS Plugins on Windows, ~/.config on\n"
      "                     Linux); written with every bridge on 127.0.0.1 (its folder made\n"
      "                     too) when it does not exist; one that is there but cannot be\n"
      "                     read, or is not a plain file, stops every bridge\n"
      "\n"
      "It runs the bridges that the settings file enables, and kvt-follow's job when its\n"
      "[follow] section does. On Windows it shows an icon in the notification area, whose\n"
      "menu quits it, and logs to kvt-hub.log in the temporary folder (and to standard\n"
      "error where it has one); a second start shows the running one's status. Elsewhere\n"
      "it runs until Ctrl-C or SIGTERM, logging to standard error.\n"
      "exit status: 0 after a stop (on Windows also when nothing could start: the icon stays and\n"
      "says why; and for a second start), 1 when the network cannot start or, without an icon,\n"
      "neither a bridge nor the follower could start, 2 for a bad option or no settings folder\n");
}

// The settings at `path`, or the defaults, written there (its folder made) for next time, when
// there is no file. A file there that cannot be read gives the defaults with every bridge stopped.
kvthub::Settings ReadSettings(const std::string& path, kvthub::HubLog& log) {
  kvthub::Settings settings;
  switch (kvthub::LoadSettings(path, &settings)) {
    case kvthub::FileState::Read: log.Line("settings from " + path); return settings;
    case kvthub::FileState::Refused: return settings;  // the hub's start logs why
    case kvthub::FileState::Missing: break;
  }
  settings = kvthub::DefaultSettings();
  std::string error;
  if (kvthub::SaveSettings(path, settings, &error)) {
    log.Line("no settings yet: every bridge on 127.0.0.1, written to " + path);
  } else {
    log.Line("no settings yet: every bridge on 127.0.0.1; " + error);
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool help = false;
  using kvtcommon::OptionValue;
  const std::vector<kvtcommon::OptionRule> table = {
      {"--settings", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         path = value;
         if (value.empty()) *why = "not a file name";
         return !value.empty();
       }},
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
  const kvthub::Settings settings = ReadSettings(path, log);
  kvthub::Hub hub(settings, log);
  if (!desk) platform::SetStopHandler(OnStop, kvthub::kStopGraceMs + 1000);
  const int running = hub.Start();
  if (desk) {
    // The icon stays even with no bridge running: it shows why, and the menu can start one.
    kvthub::RunTray(hub, log, settings, path, logFolder);
  } else if (running == 0 && !hub.Status().follow.running) {
    log.Line("no bridge runs, nor the follower");
    hub.Stop();
    platform::StopHandled();
    return 1;
  } else {
    while (!g_stop) platform::SleepMs(100);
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
