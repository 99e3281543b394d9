/*
 * Turns the argument list into a CommandLine by way of a table of option rules: ReadOptions works
 * through the arguments, and the rules write straight into the caller's object. What depends on
 * several options together is checked after the table is done, because they may come in either
 * order. A false return can therefore leave some fields already changed, so the caller should drop
 * the object then.
 */
#include "tools/kvt-follow/follow_options.h"

#include "tools/kvt-common/options.h"
#include "tools/kvt-common/parse.h"

namespace kvtfollow {

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error) {
  using kvtcommon::OptionValue;
  // These record that an option was given where the field alone cannot tell: --lead and --both
  // write the same direction, so after "--lead --both" it reads Both and the first would be lost
  // without a word.
  bool sawAllow = false, sawLead = false, sawBoth = false;
  const auto set = [](auto* field, auto value) {
    // Captured by copy, since the rule is called long after set has returned and its parameters
    // are gone.
    return [field, value](const std::string&, std::string*) {
      *field = value;
      return true;
    };
  };
  // The source's option: --flrig and --udp may go without their value (the next argument is
  // theirs unless it is an option), --rigctld may not.
  const auto source = [line](SourceKind kind) {
    return [line, kind](const std::string& value, std::string* why) {
      // Nothing in this function sets line->source itself: this test and the one for a missing
      // source both rely on ParseSourceAddress to record the kind.
      if (line->source != SourceKind::None) {
        *why = "one source only (--rigctld, --flrig or --udp)";
        return false;
      }
      return ParseSourceAddress(kind, value, line, why);
    };
  };
  const std::vector<kvtcommon::OptionRule> table = {
      {"--help", OptionValue::None, set(&line->help, true)},
      {"-h", OptionValue::None, set(&line->help, true)},
      {"--no-mode", OptionValue::None, set(&line->mode, false)},
      {"--lead", OptionValue::None,
       [&](const std::string&, std::string*) {
         sawLead = true;
         line->direction = Direction::Lead;
         return true;
       }},
      {"--both", OptionValue::None,
       [&](const std::string&, std::string*) {
         sawBoth = true;
         line->direction = Direction::Both;
         return true;
       }},
      {"--flrig", OptionValue::Optional, source(SourceKind::Flrig)},
      {"--udp", OptionValue::Optional, source(SourceKind::Udp)},
      {"--rigctld", OptionValue::Required, source(SourceKind::Rigctld)},
      {"--offset", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         return ParseOffset(value, &line->offsetHz, why);
       }},
      {"--interval", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         return ParseInterval(value, &line->intervalMs, why);
       }},
      {"--kvt", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         if (kvtcommon::ParseHostPort(value, &line->kvtHost, &line->kvtPort)) return true;
         *why = "expected HOST:PORT, PORT from 1 to 65535";
         return false;
       }},
      {"--allow", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         sawAllow = true;
         return allowlist::ParseNetworks(value, &line->allow, why);
       }},
  };
  const kvtcommon::OptionsRead read = kvtcommon::ReadOptions(arguments, table);
  if (read.mistake != kvtcommon::OptionMistake::None) {
    *error = read.message;
    return false;
  }
  // Ahead of the checks below, so that --help needs no source; the allow-list is then left as it
  // was read.
  if (line->help) return true;
  if (line->source == SourceKind::None) {
    *error = "no source: give --rigctld HOST:PORT, --flrig or --udp";
    return false;
  }
  if (sawLead && sawBoth) {
    *error = "--lead and --both: one direction only";
    return false;
  }
  // The direction leaves Follow only through --lead or --both, and giving both has been refused
  // above, so sawLead is enough to pick the name for the message.
  if (line->source == SourceKind::Udp && line->direction != Direction::Follow) {
    *error = std::string(sawLead ? "--lead" : "--both") + ": " + kBroadcastCannotLead;
    return false;
  }
  if (sawAllow && line->source != SourceKind::Udp) {
    *error = std::string("--allow: for --udp only (") + kAllowIsForUdp + ")";
    return false;
  }
  // The packets of this computer only, unless --allow says more.
  if (line->allow.empty()) line->allow = ThisComputer();
  return true;
}

}  // namespace kvtfollow
