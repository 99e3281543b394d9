// kvt-hub's settings read again while it runs: what a changed kvt-hub.ini changes (only what it
// touches restarts), and the look at the file that notices a change.
#pragma once

#include <string>
#include <vector>

#include "tools/kvt-hub/hub_log.h"
#include "tools/kvt-hub/hub_settings.h"

namespace kvthub {

// What applying new settings over the running ones restarts.
struct ReloadPlan {
  // The KVTBridge address changed, or a mistake that stops every bridge came or went: the feed,
  // every bridge and the follower start again, as at the hub's start.
  bool everything = false;
  std::vector<BridgeKind> bridges;  // otherwise: the bridges whose settings changed
  bool follow = false;              // and the follower, when [follow] changed

  bool Empty() const { return !everything && bridges.empty() && !follow; }
};

// Compares every key a bridge or the follower is started with, and the mistakes found in each
// section: a comment, a blank line or the order of lines restarts nothing.
ReloadPlan PlanReload(const Settings& now, const Settings& next);
// "nothing changed", "every bridge and the follower restart", "rigctld, follow restart".
std::string PlanText(const ReloadPlan& plan);

// The settings file as the hub reads it, at the start and again. Used by one thread.
class SettingsWatch {
 public:
  explicit SettingsWatch(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The settings in the file now: where there is none, the defaults, written there (its folder
  // made) for next time; a file there that cannot be read gives every bridge stopped.
  Settings Read(HubLog& log);
  // A look at the file, meant for about once a second: it is read (at most kMaxSettingsBytes,
  // never waiting on it) and compared with what Read last took. True once it differs (its text, or
  // whether it can be read at all) and two looks in a row saw the same, so that a file caught
  // half-written by an editor is not applied.
  bool Changed();

 private:
  std::string Look() const;  // how the file reads, as one text to compare

  const std::string path_;
  std::string taken_;  // Look() at the last Read
  std::string seen_;   // Look() at the last Changed
};

}  // namespace kvthub
