// quillctl: shows and changes a receiver's settings through MERVO-XRS-quillwayer's shared block.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/shared_memory.h"
#include "platform/threads.h"
#include "quillwayer/block_name.h"
#include "quillwayer/request_checks.h"
#include "quillwayer/shared_block.h"
#include "tools/kvt-common/options.h"
#include "tools/kvt-common/parse.h"
#include "tools/quillctl/block_client.h"
#include "xrs/mode_names.h"

using quillwayer::SharedBlock;

namespace {

// Exit codes.
constexpr int kDone = 0;
// Also returned when a refresh is not even tried because other requests are pending.
constexpr int kNotCarriedOut = 1;
constexpr int kUsage = 2;    // also: no block, unknown mode, value out of range
constexpr int kRefused = 3;  // taken by the plug-in, but the receiver does not have it

// The usage text names this default in seconds, so change both together.
constexpr uint32_t kDefaultTimeoutMs = 2000;
// Keeps the product in milliseconds, at most 3600000, well inside 32 bits. The usage error for
// --timeout repeats the limit.
constexpr double kMaxTimeoutSeconds = 3600;
// A change that comes and goes between two looks is not shown.
constexpr uint32_t kWatchPollMs = 100;

// The exit statuses at the end repeat the constants above and must follow them.
const char kUsageText[] =
    "usage: quillctl (--name NAME | --receiver MODEL) [--timeout SECONDS] COMMAND [VALUE]\n"
    "       quillctl -h | --help\n"
    "\n"
    "  --name NAME       the shared block's name, e.g. G33DDC.exe\n"
    "  --receiver MODEL  the receiver model, named as the plug-in names it: G305, G315 -> "
    "G305.exe,\n"
    "                    G315.exe; G313 -> the product name as it is; others -> MODEL.exe\n"
    "  --timeout SECONDS how long a request may take (default 2)\n"
    "\n"
    "commands:\n"
    "  show              every field, named and decoded ([refresh]: read only at a refresh)\n"
    "  watch             show again whenever the block changes, until interrupted\n"
    "  freq HZ           tune to HZ (1 to 4294967295, inside the receiver's range)\n"
    "  mode NAME|INDEX   demodulation mode: CW, AM, FMN, ... UDM, or 0 to 20\n"
    "  bandwidth HZ      bandwidth in Hz (1 to 4000000)\n"
    "  volume N          volume (DDC receivers; 0 to the receiver's maximum)\n"
    "  mute on|off       mute or unmute\n"
    "  refresh           have the plug-in re-read every setting from the receiver\n"
    "\n"
    "A request taken by the plug-in is followed by a refresh, and quillctl reports what the\n"
    "receiver then has.\n"
    "\n"
    "exit status: 0 done, 1 not carried out in time, 2 usage error, no block or a value the\n"
    "plug-in would refuse, 3 refused: the receiver does not have the value asked for (outside\n"
    "its range, or the receiver is off)\n";

// For a command line that is put together wrongly: prints the message and the whole usage text.
// The exit code is returned so that main can report and leave in one statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "quillctl: %s\n\n%s", message.c_str(), kUsageText);
  return kUsage;
}
// For a well-formed command with an unacceptable value, or a block that is not there: the message
// alone, with the same exit code.
int Error(const std::string& message) {
  std::fprintf(stderr, "quillctl: %s\n", message.c_str());
  return kUsage;
}

// Decimal number within [minimum, maximum], a minus at most before it, nothing else in the text.
bool ParseNumber(const std::string& text, long long minimum, long long maximum, long long* value) {
  // Parsed into a local first, so the caller's value stays untouched when the text is refused.
  int64_t number;
  if (!kvtcommon::ParseDecimal(text, minimum, maximum, {false, kvtcommon::Signs::MinusOnly, 12},
                               &number)) {
    return false;
  }
  *value = number;
  return true;
}

// Tries the text as an index first and as a name second. A number outside the table therefore
// falls through to the name lookup, which decides whether it fails.
bool ParseMode(const std::string& text, uint32_t* mode) {
  long long index;
  if (ParseNumber(text, 0, xrs::kModeCount - 1, &index)) {
    *mode = static_cast<uint32_t>(index);
    return true;
  }
  const int32_t named = xrs::ModeIndex(text);
  if (named < 0) return false;
  *mode = static_cast<uint32_t>(named);
  return true;
}

bool ParseTimeout(const std::string& text, uint32_t* timeoutMs) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  // The end check refuses trailing text such as "2s", and errno catches a number too large for a
  // double. Writing !(seconds >= 0) instead of seconds < 0 also refuses "nan", for which every
  // comparison is false.
  if (text.empty() || *end != '\0' || errno != 0 || !(seconds >= 0) ||
      seconds > kMaxTimeoutSeconds) {
    return false;
  }
  *timeoutMs = static_cast<uint32_t>(seconds * 1000 + 0.5);
  // The value has been stored rounded to the nearest millisecond: 0.0006 s becomes 1 ms, and
  // 0.0004 s becomes 0, which means a look without waiting.
  return true;
}

// Only reports: the request function that timed out has already withdrawn the request.
int NotTaken(const std::string& what, uint32_t timeoutMs) {
  std::printf("%s: not carried out within %.1f s (request withdrawn)\n", what.c_str(),
              timeoutMs / 1000.0);
  return kNotCarriedOut;
}

// After the plug-in has taken a request: a refresh, so that the block shows the receiver's own
// settings and every notification the request caused has arrived. Without one (other requests
// pending, or no cycle in time) the block is read as it is, and the report says so.
SharedBlock ReadBack(SharedBlock& block, uint32_t timeoutMs, std::string* note) {
  // The refresh gets the full timeout again, so with the default a command can take about 4 s, 2
  // for the request and 2 for this.
  if (quillctl::RequestRefresh(block, timeoutMs) != quillctl::Outcome::Done) {
    *note = " (read without a refresh)";
  }
  return quillctl::Snapshot(block);
}

// Compares what the receiver has with what was asked for.
int Verdict(const std::string& what, bool taken, const std::string& has, const SharedBlock& now,
            const std::string& note) {
  // Here taken means that the value read back equals the one asked for, not merely that the
  // plug-in accepted the request.
  if (taken) {
    std::printf("%s: done, the receiver has %s%s\n", what.c_str(), has.c_str(), note.c_str());
    return kDone;
  }
  std::printf("%s: refused, the receiver has %s%s%s\n", what.c_str(), has.c_str(),
              now.power == 0 ? " (the receiver is off)" : "", note.c_str());
  return kRefused;
}

// Runs until the process is interrupted and never returns to main.
int Watch(const SharedBlock& block, const std::string& name) {
  SharedBlock last = quillctl::Snapshot(block);
  std::printf("block \"%s\"\n%s", name.c_str(), quillctl::DescribeBlock(last).c_str());
  // Output to a pipe or file is held in a buffer; without the flush a reader there would see
  // changes late.
  std::fflush(stdout);
  for (;;) {
    platform::SleepMs(kWatchPollMs);
    SharedBlock now = quillctl::Snapshot(block);
    // Compares whole blocks byte by byte, so a change in any field prints all of them again.
    if (std::memcmp(&now, &last, sizeof now) == 0) continue;
    last = now;
    const platform::LocalStamp stamp = platform::LocalDateTime();
    std::printf("\nblock \"%s\" at %s %s\n%s", name.c_str(), stamp.date, stamp.time,
                quillctl::DescribeBlock(now).c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kvtcommon::ArgumentsOf(argc, argv);
  std::string name;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  bool help = false;
  using kvtcommon::OptionValue;
  const std::vector<kvtcommon::OptionRule> table = {
      {"--name", OptionValue::Required,
       [&](const std::string& value, std::string*) {
         // Both this option and --receiver fill the same variable; the rest of main does not care
         // which one was given.
         name = value;
         return true;
       }},
      // A model stands for both texts the plug-in names the block from.
      {"--receiver", OptionValue::Required,
       [&](const std::string& value, std::string*) {
         name = quillwayer::NameSharedBlock(value, value).name;
         return true;
       }},
      {"--timeout", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         if (ParseTimeout(value, &timeoutMs)) return true;
         *why = "not seconds from 0 to 3600";
         return false;
       }},
  };
  const kvtcommon::OptionsRead read = kvtcommon::ReadOptions(
      args, kvtcommon::WithHelp(&help, table), kvtcommon::Operands::Trailing);
  // Tested before the mistakes, so a request for help is answered even if another option is wrong.
  if (help) {
    std::printf("%s", kUsageText);
    return kDone;
  }
  if (read.mistake != kvtcommon::OptionMistake::None) return UsageError(read.message);
  // Index of the first argument that is not an option. It moves past the command and its value,
  // and whatever is left after that is an error.
  size_t at = read.operands;
  if (name.empty()) return UsageError("give the block with --name NAME or --receiver MODEL");
  if (at >= args.size()) return UsageError("no command given");
  const std::string command = args[at++];
  // Only these commands read a second word; a value after "show" or "refresh" is reported as
  // unexpected.
  const bool takesValue = command == "freq" || command == "mode" || command == "bandwidth" ||
                          command == "volume" || command == "mute";
  const bool known = takesValue || command == "show" || command == "watch" || command == "refresh";
  if (!known) return UsageError("unknown command \"" + command + "\"");
  if (takesValue && at >= args.size()) return UsageError(command + " needs a value");
  const std::string value = takesValue ? args[at++] : std::string();
  if (at < args.size()) return UsageError("unexpected \"" + args[at] + "\" after " + command);

  // Check the value before touching the block: what the plug-in would refuse whatever the
  // receiver is never written. The receiver's own range is known only to the plug-in; it refuses
  // the rest, and the read-back below tells.
  long long number = 0;
  uint32_t mode = 0;
  const quillwayer::ReceiverLimits anyReceiver;
  if (command == "freq" &&
      (!ParseNumber(value, 1, 0xFFFFFFFFLL, &number) ||
       !quillwayer::FrequencyAcceptable(static_cast<uint32_t>(number), anyReceiver))) {
    return Error("frequency \"" + value + "\" is not a number of hertz from 1 to 4294967295");
  }
  // The parse limits only make sure that the number fits 32 bits, so the cast loses nothing;
  // BandwidthAcceptable sets the real range. The cast is reached only after a successful parse,
  // because || stops at the first failure.
  if (command == "bandwidth" && (!ParseNumber(value, 0, 0xFFFFFFFFLL, &number) ||
                                 !quillwayer::BandwidthAcceptable(static_cast<uint32_t>(number)))) {
    return Error("bandwidth \"" + value + "\" is not a number of hertz from " +
                 std::to_string(quillwayer::kBandwidthMinimum) + " to " +
                 std::to_string(quillwayer::kBandwidthMaximum));
  }
  // Parsed over the signed 32-bit range because the volume field is signed; VolumeAcceptable then
  // judges the number.
  if (command == "volume" &&
      (!ParseNumber(value, INT32_MIN, INT32_MAX, &number) ||
       !quillwayer::VolumeAcceptable(static_cast<int32_t>(number), anyReceiver))) {
    return Error("volume \"" + value + "\" is not a number from 0 to the receiver's maximum");
  }
  // ParseMode has to come first, since it fills the mode that ModeAcceptable looks at.
  if (command == "mode" && (!ParseMode(value, &mode) || !quillwayer::ModeAcceptable(mode))) {
    return Error("unknown mode \"" + value + "\" (a name such as AM or USB, or 0 to 20)");
  }
  if (command == "mute" && value != "on" && value != "off") {
    return Error("mute wants on or off, not \"" + value + "\"");
  }

  // Opened only after all checks, so a mistyped value is reported even when no plug-in is running.
  platform::SharedMapping mapping = platform::OpenSharedMapping(name, quillwayer::kSharedBlockSize);
  if (mapping.view == nullptr) {
    return Error("no shared block named \"" + name +
                 "\" (is the plug-in started for that receiver?)");
  }
  // This is live memory that the plug-in may change at any moment. The code below therefore reads
  // it through ReadField or works on a snapshot.
  SharedBlock& block = *static_cast<SharedBlock*>(mapping.view);

  // From here on, the branches set result instead of returning, so that the mapping is closed at
  // the end.
  int result = kDone;
  if (command == "show") {
    std::printf("block \"%s\"\n%s", name.c_str(),
                quillctl::DescribeBlock(quillctl::Snapshot(block)).c_str());
  } else if (command == "watch") {
    result = Watch(block, name);
  } else if (command == "freq") {
    const uint32_t hertz = static_cast<uint32_t>(number);
    const std::string what = "frequency " + std::to_string(hertz) + " Hz";
    // The pattern for each setting with a value to read back: make the request, stop with NotTaken
    // if it times out, otherwise read back and let Verdict compare.
    if (quillctl::RequestFrequency(block, hertz, timeoutMs) != quillctl::Outcome::Done) {
      result = NotTaken(what, timeoutMs);
    } else {
      std::string note;
      const SharedBlock now = ReadBack(block, timeoutMs, &note);
      result =
          Verdict(what, now.frequency == hertz, std::to_string(now.frequency) + " Hz", now, note);
    }
  } else if (command == "mode") {
    const std::string what = std::string("mode ") + xrs::ModeName(static_cast<int32_t>(mode));
    // Written before the bit is set; the other way round, the plug-in could see the bit and act on
    // the old mode.
    quillwayer::WriteField(block.mode, mode);
    if (quillctl::RequestWithBit(block, quillwayer::kCommandMode, timeoutMs) !=
        quillctl::Outcome::Done) {
      result = NotTaken(what, timeoutMs);
    } else {
      std::string note;
      const SharedBlock now = ReadBack(block, timeoutMs, &note);
      // Falls back to the number when the receiver reports a mode that has no name in the table.
      result = Verdict(what, now.mode == mode,
                       xrs::ModeNameOrNumber(static_cast<int32_t>(now.mode)), now, note);
    }
  } else if (command == "bandwidth") {
    const uint32_t hertz = static_cast<uint32_t>(number);
    const std::string what = "bandwidth " + std::to_string(hertz) + " Hz";
    // As with the mode, the value goes in before its bit.
    quillwayer::WriteField(block.bandwidth, hertz);
    if (quillctl::RequestWithBit(block, quillwayer::kCommandBandwidth, timeoutMs) !=
        quillctl::Outcome::Done) {
      result = NotTaken(what, timeoutMs);
    } else {
      std::string note;
      const SharedBlock now = ReadBack(block, timeoutMs, &note);
      // An exact comparison: if the receiver settles on a nearby bandwidth, the command counts as
      // refused and the message shows what it has.
      result =
          Verdict(what, now.bandwidth == hertz, std::to_string(now.bandwidth) + " Hz", now, note);
    }
  } else if (command == "volume") {
    const int32_t volume = static_cast<int32_t>(number);
    const std::string what = "volume " + std::to_string(volume);
    quillwayer::WriteField(block.volume, volume);
    if (quillctl::RequestWithBit(block, quillwayer::kCommandVolume, timeoutMs) !=
        quillctl::Outcome::Done) {
      result = NotTaken(what, timeoutMs);
    } else {
      std::string note;
      const SharedBlock now = ReadBack(block, timeoutMs, &note);
      // A volume that the receiver limits to a lower maximum differs from the request and is
      // likewise reported as refused.
      result = Verdict(what, now.volume == volume, std::to_string(now.volume), now, note);
    }
  } else if (command == "mute") {
    const std::string what = "mute " + value;
    // Uses a request field of its own instead of a command bit, and no refresh follows.
    if (quillctl::RequestMute(block, value == "on", timeoutMs) != quillctl::Outcome::Done) {
      result = NotTaken(what, timeoutMs);
    } else {
      // The block does not show the mute: only a receiver that is off tells a refusal.
      const SharedBlock now = quillctl::Snapshot(block);
      // Power 0 turns a request that the plug-in took into a refusal; otherwise being taken is all
      // that "done" stands for here.
      if (now.power == 0) {
        std::printf("%s: refused (the receiver is off)\n", what.c_str());
        result = kRefused;
      } else {
        std::printf("%s: done\n", what.c_str());
      }
    }
  } else if (command == "refresh") {
    // Read here so that the message can name the pending bits. RequestRefresh looks again itself,
    // as another program may set one in between.
    const uint32_t pending = quillwayer::ReadField(block.commandFlags);
    if (pending != 0) {
      std::printf("refresh: not carried out: requests pending, commandFlags %s\n",
                  quillctl::DescribeCommandFlags(pending).c_str());
      result = kNotCarriedOut;
    } else if (quillctl::RequestRefresh(block, timeoutMs) == quillctl::Outcome::Done) {
      std::printf("refresh: done\n");
    } else {
      result = NotTaken("refresh", timeoutMs);
    }
  }
  // Reached by every command except "watch", whether or not the request succeeded.
  platform::CloseSharedMapping(mapping);
  return result;
}
