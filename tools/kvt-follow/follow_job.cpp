/*
 * Turns the texts of a follow job into checked settings, puts a job into words, and makes from it
 * what is needed to run it. The Parse functions give the reason for a refusal in `why`.
 * OpenTransceiver chooses the link by the job's source and gives its ownership to the caller,
 * while JobOptions copies the settings that do not depend on the source.
 */
#include "tools/kvt-follow/follow_job.h"

#include "platform/network.h"
#include "tools/kvt-common/parse.h"
#include "tools/kvt-follow/flrig_link.h"
#include "tools/kvt-follow/rigctld_link.h"
#include "tools/kvt-follow/udp_source.h"

namespace kvtfollow {

std::vector<allowlist::Network> ThisComputer() { return {allowlist::Network{0x7F000000u, 8}}; }

bool ParseSourceAddress(SourceKind kind, const std::string& text, FollowJob* job,
                        std::string* why) {
  // Stored before the text is checked, so a refused address still leaves the new kind in the job.
  job->source = kind;
  switch (kind) {
    case SourceKind::Rigctld:
    case SourceKind::Flrig:
      // Only flrig may go without an address; an empty text for rigctld has no colon and is
      // refused below.
      if (kind == SourceKind::Flrig && text.empty()) {
        job->host = kDefaultFlrigHost;
        job->port = kDefaultFlrigPort;
        return true;
      }
      if (kvtcommon::ParseHostPort(text, &job->host, &job->port)) return true;
      *why = "expected HOST:PORT, PORT from 1 to 65535";
      return false;
    case SourceKind::Udp:
      // Drops a host that an earlier source may have left in the job.
      job->host.clear();
      // The default goes in first: an empty text keeps it and never reaches ParsePort, which would
      // refuse it.
      job->port = kDefaultUdpPort;
      if (text.empty() || kvtcommon::ParsePort(text, &job->port)) return true;
      *why = "not a port number (1 to 65535)";
      return false;
    case SourceKind::None: break;
  }
  *why = "no source";
  return false;
}

bool ParseOffset(const std::string& text, int64_t* hz, std::string* why) {
  int64_t number = 0;
  // kWhole takes leading blanks and either sign, so " +600" is 600, while "600 " and "1.5" are
  // refused.
  if (kvtcommon::ParseDecimal(text, -kMaxReceiverHz, kMaxReceiverHz, kvtcommon::kWhole, &number)) {
    *hz = number;
    return true;
  }
  *why = "not a whole number of hertz (within +-" + std::to_string(kMaxReceiverHz) + ")";
  return false;
}

bool ParseInterval(const std::string& text, uint32_t* ms, std::string* why) {
  int64_t number = 0;
  // The range is checked on the 64-bit number, before the cast narrows it.
  if (kvtcommon::ParseDecimal(text, kMinIntervalMs, kMaxIntervalMs, kvtcommon::kWhole, &number)) {
    *ms = static_cast<uint32_t>(number);
    return true;
  }
  *why = "not a number of milliseconds from " + std::to_string(kMinIntervalMs) + " to " +
         std::to_string(kMaxIntervalMs);
  return false;
}

bool ParseDirection(const std::string& text, Direction* direction, std::string* why) {
  // Comparing with DirectionName keeps the words read and the words shown the same, in lower case
  // only. A new direction has to be added to this list as well as to the switch there.
  for (const Direction candidate : {Direction::Follow, Direction::Lead, Direction::Both}) {
    if (text == DirectionName(candidate)) {
      *direction = candidate;
      return true;
    }
  }
  *why = "follow, lead or both";
  return false;
}

const char* DirectionName(Direction direction) {
  switch (direction) {
    case Direction::Follow: return "follow";
    case Direction::Lead: return "lead";
    case Direction::Both: return "both";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

const char* SourceName(SourceKind kind) {
  switch (kind) {
    case SourceKind::Rigctld: return "rigctld";
    case SourceKind::Flrig: return "flrig";
    case SourceKind::Udp: return "udp";
    case SourceKind::None: break;
  }
  return "";
}

std::string SourceText(const FollowJob& job) {
  switch (job.source) {
    case SourceKind::Rigctld:
    case SourceKind::Flrig:
      return std::string(SourceName(job.source)) + " at " + job.host + ":" +
             std::to_string(job.port);
    case SourceKind::Udp: return "the radio information on UDP port " + std::to_string(job.port);
    case SourceKind::None: break;
  }
  return std::string();
}

std::string JobText(const FollowJob& job, const std::string& kvtAddress) {
  // For Both the sentence closes around the source: "the receiver and flrig at HOST:PORT follow
  // each other". An offset of 0 is not mentioned, and the mode only when it is not followed.
  const char* how = job.direction == Direction::Follow ? "the receiver follows "
                    : job.direction == Direction::Lead ? "the receiver leads "
                                                       : "the receiver and ";
  return std::string(how) + SourceText(job) +
         (job.direction == Direction::Both ? " follow each other" : "") + ", KVTBridge at " +
         kvtAddress +
         (job.offsetHz != 0 ? "; offset " + std::to_string(job.offsetHz) + " Hz" : "") +
         (job.mode ? "" : "; frequency only");
}

std::unique_ptr<Transceiver> OpenTransceiver(const FollowJob& job,
                                             std::function<void(const std::string&)> report,
                                             std::string* why, OpenFailure* failure) {
  *failure = OpenFailure::None;
  switch (job.source) {
    case SourceKind::Rigctld: {
      uint32_t address = 0;
      // The name is resolved here, so a wrong one fails at opening and is told apart from a port
      // that cannot be opened.
      if (!platform::ResolveIPv4(job.host, &address)) {
        *why = "cannot resolve " + job.host;
        *failure = OpenFailure::BadAddress;
        return nullptr;
      }
      return std::unique_ptr<Transceiver>(new RigctldLink(job.host, address, job.port));
    }
    // Cannot fail here: the link makes no connection until its first call, so an absent flrig
    // shows when it is first read or set.
    case SourceKind::Flrig: return std::unique_ptr<Transceiver>(new FlrigLink(job.host, job.port));
    case SourceKind::Udp: {
      // An empty allow list means this computer alone, not every sender.
      std::unique_ptr<UdpSource> udp(new UdpSource(
          job.port, job.allow.empty() ? ThisComputer() : job.allow, std::move(report)));
      // Any failure to open counts as PortInUse, with the reason left in `why` by Open; the source
      // is freed on return.
      if (!udp->Open(why)) {
        *failure = OpenFailure::PortInUse;
        return nullptr;
      }
      return std::unique_ptr<Transceiver>(std::move(udp));
    }
    case SourceKind::None: break;
  }
  *why = "no source";
  *failure = OpenFailure::BadAddress;
  return nullptr;
}

// The address and the allow list are left out, as OpenTransceiver has already used them.
FollowerOptions JobOptions(const FollowJob& job, std::function<void(const std::string&)> report) {
  FollowerOptions options;
  options.direction = job.direction;
  options.offsetHz = job.offsetHz;
  options.mode = job.mode;
  options.intervalMs = job.intervalMs;
  options.report = std::move(report);
  return options;
}

}  // namespace kvtfollow
