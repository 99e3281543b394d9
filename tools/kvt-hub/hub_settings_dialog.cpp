/*
 * Turns the hub's settings into a flat list of dialog fields, and the edited values back into the
 * text of a settings file. Fields and values are paired by index, so the list built when the
 * dialog opens serves both the check of a single value and Apply. Apply builds the whole text,
 * parses it as the hub would, writes it, and then has the hub read the file back and apply it.
 * Where the write is denied, the text goes through a staged file to a second run of this program,
 * which checks it again before writing.
 */
#include "tools/kvt-hub/hub_settings_dialog.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kvthub {
namespace {

// The keys whose empty value means "no line": the key's default.
bool MayBeEmpty(const std::string& key) {
  // The label alone decides, whatever the section. CheckDialogValue and DialogText both ask here,
  // so a value accepted as empty is also one that is left out of the file.
  return key == "allow" || key == "listen" || key == "serial" || key == "host-name" ||
         key == "source";
}

// Takes the brackets off a group made by Field: "[cat]" has 5 characters, so 3 are taken from
// index 1, giving "cat". The size test also keeps the unsigned subtraction from wrapping on a
// group shorter than two characters.
std::string SectionOf(const platform::SettingsField& field) {
  return field.group.size() > 2 ? field.group.substr(1, field.group.size() - 2) : std::string();
}

platform::SettingsField Field(const std::string& section, const std::string& key,
                              const std::string& value, bool tick = false, bool newColumn = false) {
  platform::SettingsField field;
  field.group = "[" + section + "]";
  field.label = key;
  field.value = value;
  field.tick = tick;
  field.newColumn = newColumn;
  return field;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// Every mistake of `settings` in one message: the first in full, and how many more.
std::string MistakesText(const std::vector<std::string>& mistakes) {
  // Needs at least one mistake, as front() of an empty list is undefined; the callers test for
  // that first. Three mistakes give the first one followed by " (and 2 more)".
  return mistakes.front() + (mistakes.size() == 1
                                 ? std::string()
                                 : " (and " + std::to_string(mistakes.size() - 1) + " more)");
}

// The hub's settings after Apply: what restarted, and what could not start.
std::string AppliedText(const ReloadPlan& plan, const HubStatus& status) {
  std::string text = "Applied: " + PlanText(plan) + ".";
  // A bridge that is merely stopped is not mentioned: a recorded problem is what counts as a
  // failure to start.
  for (const BridgeStatus& bridge : status.bridges)
    if (!bridge.problem.empty())
      text += " " + std::string(SectionName(bridge.kind)) + " cannot start: " + bridge.problem;
  return text;
}

// Writes `text` where the hub's settings live: directly where the user may, otherwise through the
// administrator's step. False with the reason in `why`.
bool WriteWithConsent(const std::string& path, const std::string& text, HubLog& log,
                      std::string* why) {
  const platform::SettingsWrite written = SaveSettingsText(path, text, why);
  if (written == platform::SettingsWrite::Written) return true;
  // Consent can only help against a denied write; any other failure goes back to the caller with
  // what SaveSettingsText left in `why`.
  if (written != platform::SettingsWrite::Denied) return false;
  log.Line(path + ": only an administrator may change it; asking for an administrator's consent");
  // The text goes to the administrator's step in a file of this user's own.
  const std::string staged = platform::TempDirectory() + "kvt-hub-settings-" +
                             std::to_string(platform::CurrentProcessId()) + ".ini";
  std::string error;
  if (SaveSettingsText(staged, text, &error) != platform::SettingsWrite::Written) {
    *why = error;
    return false;
  }
  int status = 0;
  const bool ran = platform::RunAsAdministrator(
      platform::ExecutablePath(), "--write-settings \"" + staged + "\" --settings \"" + path + "\"",
      &status, &error);
  // Removed whether or not the step succeeded, but only after the call has come back, because the
  // step reads this file.
  platform::RemoveFile(staged);
  // Two failures are told apart: the step did not run, with the reason in `error`, or it ran and
  // returned a status other than 0, such as the 1 of WriteSettingsStep.
  if (!ran) {
    *why = path + " was not written: " + error;
  } else if (status != 0) {
    *why = path + " was not written: the administrator's step refused it (status " +
           std::to_string(status) + ")";
  }
  return ran && status == 0;
}

}  // namespace

// Fields of one section must stay next to each other: DialogText starts a section wherever the
// group changes, so a stray field would make it write the same header twice.
std::vector<platform::SettingsField> DialogFields(const Settings& settings) {
  std::vector<platform::SettingsField> fields;
  fields.push_back(
      Field("kvtbridge", "address", settings.kvtHost + ":" + std::to_string(settings.kvtPort)));
  for (const BridgeSettings& bridge : settings.bridges) {
    const std::string section = SectionName(bridge.kind);
    fields.push_back(
        Field(section, "enabled", YesNo(bridge.enabled), true, bridge.kind == BridgeKind::Web));
    fields.push_back(Field(section, "listen", bridge.listen));
    fields.push_back(Field(section, "port", std::to_string(bridge.port)));
    fields.push_back(Field(section, "allow", allowlist::NetworksText(bridge.allow)));
    if (bridge.kind == BridgeKind::Web) {
      std::string names;
      // The comma goes only between names: a and b give "a,b". No names give an empty value, which
      // DialogText leaves out.
      for (const std::string& name : bridge.hostNames) names += (names.empty() ? "" : ",") + name;
      fields.push_back(Field(section, "host-name", names));
    } else {
      fields.push_back(Field(section, "read-only", YesNo(bridge.readOnly), true));
    }
    if (bridge.kind == BridgeKind::Cat) fields.push_back(Field(section, "serial", bridge.serial));
  }
  const FollowSettings& follow = settings.follow;
  fields.push_back(Field("follow", "enabled", YesNo(follow.enabled), true));
  fields.push_back(Field("follow", "source", SourceValue(follow.job)));
  fields.push_back(Field("follow", "offset", std::to_string(follow.job.offsetHz)));
  fields.push_back(Field("follow", "mode", YesNo(follow.job.mode), true));
  fields.push_back(Field("follow", "direction", kvtfollow::DirectionName(follow.job.direction)));
  fields.push_back(Field("follow", "interval", std::to_string(follow.job.intervalMs)));
  fields.push_back(Field("follow", "allow", allowlist::NetworksText(follow.job.allow)));
  return fields;
}

std::string CheckDialogValue(const platform::SettingsField& field, const std::string& value) {
  // Comes before the reader's rules, because such a value never becomes a line for the reader to
  // judge.
  if (value.empty() && MayBeEmpty(field.label)) return std::string();
  std::string why;
  if (CheckSettingsValue(SectionOf(field), field.label, value, &why)) return std::string();
  // The reader's reason begins with the key and value, which stand beside it already.
  const std::string named = field.label + " = " + value + ": ";
  // The prefix is cut only when it is really there: for port = 99999, a reason that begins "port =
  // 99999: " loses that part, and one worded otherwise is returned whole.
  return why.compare(0, named.size(), named) == 0 ? why.substr(named.size()) : why;
}

std::string DialogText(const std::vector<platform::SettingsField>& fields,
                       const std::vector<std::string>& values) {
  std::string text = "; kvt-hub's settings, written by its settings dialog. See kvt-hub.md.\r\n";
  // Stops at the shorter of the two lists, so a missing value drops its line instead of reading
  // past the end.
  for (size_t i = 0; i < fields.size() && i < values.size(); ++i) {
    // Must come before the skip of empty values: if a section's first field were skipped first,
    // its header would be lost and its other lines would land in the section above.
    if (i == 0 || fields[i].group != fields[i - 1].group)
      text += (i == 0 ? "" : "\r\n") + fields[i].group + "\r\n";
    // Other empty values are still written, for instance "port = ", and left to the check of the
    // whole text in Apply.
    if (values[i].empty() && MayBeEmpty(fields[i].label)) continue;
    text += fields[i].label + " = " + values[i] + "\r\n";
  }
  return text;
}

void ShowHubSettingsDialog(Hub& hub, HubLog& log, SettingsWatch& watch) {
  const Settings current = hub.CurrentSettings();
  const std::vector<platform::SettingsField> fields = DialogFields(current);
  // The handlers refer to locals of this function, so they may be called only while it is still
  // running.
  platform::SettingsDialogHandlers handlers;
  // A line the file got wrong is not among the fields (its key shows the default): say so.
  const std::vector<std::string> mistakes = SettingsMistakes(current);
  if (!mistakes.empty())
    handlers.note =
        "The file has mistakes, shown here with the defaults in their place; Apply "
        "replaces them: " +
        MistakesText(mistakes);
  handlers.check = [&fields](size_t index, const std::string& value) {
    return index < fields.size() ? CheckDialogValue(fields[index], value) : std::string();
  };
  handlers.apply = [&](const std::vector<std::string>& values, std::string* message) {
    const std::string text = DialogText(fields, values);
    // Judges the text as a file would be judged, before anything is written. This list hides the
    // outer one of the same name, which is about the settings as they were when the dialog opened.
    const std::vector<std::string> mistakes = SettingsMistakes(ParseSettings(text));
    if (!mistakes.empty()) {
      *message = "Not applied: " + MistakesText(mistakes);
      return false;
    }
    std::string why;
    if (!WriteWithConsent(watch.Path(), text, log, &why)) {
      log.Line("settings dialog: " + why);
      *message = "Not applied: " + why;
      return false;
    }
    log.Line("settings dialog: " + watch.Path() + " written");
    // Applies what is read back from the file, not the text built above, so the hub runs what is
    // on disk.
    const ReloadPlan plan = hub.Apply(watch.Read(log));
    *message = AppliedText(plan, hub.Status());
    return true;
  };
  if (!platform::ShowSettingsDialog("kvt-hub settings", fields, handlers))
    log.Line("the settings dialog cannot be shown");
}

int WriteSettingsStep(const std::string& from, const std::string& path) {
  std::string text, why;
  if (platform::ReadSettingsText(from, kMaxSettingsBytes, &text, &why) !=
      platform::SettingsRead::Read) {
    std::fprintf(stderr, "kvt-hub: %s cannot be read%s\n", from.c_str(),
                 why.empty() ? "" : (" (" + why + ")").c_str());
    return 1;
  }
  // Checked again here: this step may run as an administrator, and takes only what the hub runs
  // as written.
  const std::vector<std::string> mistakes = SettingsMistakes(ParseSettings(text));
  // Prints every mistake before refusing, so one run shows them all; the hub that started this
  // step gets only the exit status.
  for (const std::string& mistake : mistakes)
    std::fprintf(stderr, "kvt-hub: %s: %s\n", from.c_str(), mistake.c_str());
  if (!mistakes.empty()) {
    std::fprintf(stderr, "kvt-hub: %s not written\n", path.c_str());
    return 1;
  }
  // A denial counts here as a failure like any other: this step does not ask for consent again.
  if (SaveSettingsText(path, text, &why) != platform::SettingsWrite::Written) {
    std::fprintf(stderr, "kvt-hub: %s\n", why.c_str());
    return 1;
  }
  return 0;
}

}  // namespace kvthub
