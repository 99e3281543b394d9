/*
 * Compares the running settings with newly read ones to plan the smallest restart, and watches the
 * settings file for a change worth applying. Read loads the file and remembers how it looked;
 * Changed compares later looks with that one, and PlanReload then judges the parsed values, so an
 * edited comment can be noticed and still restart nothing.
 */
#include "tools/kvt-hub/hub_reload.h"

#include "platform/folders.h"

namespace kvthub {
namespace {

// Order counts: the same networks listed in another order compare as different.
bool SameNetworks(const std::vector<allowlist::Network>& a,
                  const std::vector<allowlist::Network>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].address != b[i].address || a[i].prefix != b[i].prefix) return false;
  return true;
}

// The problems are compared too, so a section whose mistake is corrected or altered counts as
// changed.
bool SameBridge(const BridgeSettings& a, const BridgeSettings& b) {
  return a.enabled == b.enabled && a.listen == b.listen && a.port == b.port &&
         SameNetworks(a.allow, b.allow) && a.readOnly == b.readOnly && a.serial == b.serial &&
         a.hostNames == b.hostNames && a.problems == b.problems;
}

bool SameFollow(const FollowSettings& a, const FollowSettings& b) {
  const kvtfollow::FollowJob& x = a.job;
  const kvtfollow::FollowJob& y = b.job;
  return a.enabled == b.enabled && x.source == y.source && x.host == y.host && x.port == y.port &&
         SameNetworks(x.allow, y.allow) && x.direction == y.direction && x.offsetHz == y.offsetHz &&
         x.mode == y.mode && x.intervalMs == y.intervalMs && a.problems == b.problems;
}

}  // namespace

ReloadPlan PlanReload(const Settings& now, const Settings& next) {
  ReloadPlan plan;
  // These reach beyond one bridge, so the plan stops here, with bridges left empty and follow
  // false.
  if (now.kvtHost != next.kvtHost || now.kvtPort != next.kvtPort || now.fatal != next.fatal) {
    plan.everything = true;
    return plan;
  }
  for (const BridgeKind kind : kBridgeKinds)
    if (!SameBridge(now.Bridge(kind), next.Bridge(kind))) plan.bridges.push_back(kind);
  plan.follow = !SameFollow(now.follow, next.follow);
  return plan;
}

std::string PlanText(const ReloadPlan& plan) {
  if (plan.everything) return "every bridge and the follower restart";
  if (plan.Empty()) return "nothing changed";
  std::string text;
  for (const BridgeKind kind : plan.bridges)
    text += (text.empty() ? "" : ", ") + std::string(SectionName(kind));
  if (plan.follow) text += text.empty() ? "follow" : ", follow";
  // One restarting item takes the singular, "follow restarts"; two take the plural, "rigctld,
  // follow restart".
  return text + " restart" + (plan.bridges.size() + (plan.follow ? 1 : 0) == 1 ? "s" : "");
}

Settings SettingsWatch::Read(HubLog& log) {
  Settings settings;
  switch (LoadSettings(path_, &settings)) {
    case FileState::Read: log.Line("settings from " + path_); break;
    case FileState::Refused: break;  // the hub's start logs why
    case FileState::Missing: {
      settings = DefaultSettings();
      std::string error;
      if (SaveSettings(path_, settings, &error)) {
        log.Line("no settings yet: every bridge on 127.0.0.1, written to " + path_);
      } else {
        log.Line("no settings yet: every bridge on 127.0.0.1; " + error);
      }
      break;
    }
  }
  // Looked at after the defaults may have been written, so that the hub's own write does not count
  // as a change.
  taken_ = Look();
  seen_ = taken_;
  return settings;
}

// If Read took A and the file becomes B, the first look at B returns false because seen_ is still
// A; the second returns true. It stays true on further looks at B until Read takes the file again.
bool SettingsWatch::Changed() {
  const std::string look = Look();
  const bool steady = look == seen_;
  seen_ = look;
  return steady && look != taken_;
}

std::string SettingsWatch::Look() const {
  std::string text, why;
  const platform::SettingsRead read =
      platform::ReadSettingsText(path_, kMaxSettingsBytes, &text, &why);
  // The read's result goes in front, so that files with equal text but a different outcome, such
  // as empty and unreadable, still differ.
  return std::to_string(static_cast<int>(read)) + "\n" + text;
}

}  // namespace kvthub
