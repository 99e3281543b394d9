/*
 * Speaks rigctld's line protocol over one TCP connection, opened at the first exchange and kept
 * for the following ones. Read, Tune and SetMode each put their commands through Exchange, which
 * sends a line and gathers the reply with ReadLine. Bytes beyond the current line wait in
 * pending_, so commands and replies have to stay in step; when that is in doubt the connection is
 * dropped and the next exchange opens a new one. Nothing here locks, so calls must come one at a
 * time, as they do from the follower's thread.
 */
#include "tools/kvt-follow/rigctld_link.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/network.h"
#include "tools/kvt-rigctld/mode_map.h"

namespace kvtfollow {
namespace {

// A frequency as rigctld prints it ("14074000", or with decimals): whole hertz, 1 Hz to 1 THz.
bool ParseHz(const std::string& text, int64_t* hz) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "14074000.6" becomes 14074001, "14074000 Hz" is refused.
  // strtod also accepts "nan", which would pass both range comparisons, hence isfinite.
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 1 || value > 1e12)
    return false;
  *hz = static_cast<int64_t>(std::llround(value));
  return true;
}

}  // namespace

RigctldLink::RigctldLink(std::string host, uint32_t address, uint16_t port)
    : host_(std::move(host)), address_(address), port_(port) {}

RigctldLink::~RigctldLink() { Drop(); }

std::string RigctldLink::Name() const {
  return "rigctld at " + host_ + ":" + std::to_string(port_);
}

bool RigctldLink::Connect(std::string* why) {
  if (socket_ != platform::kInvalidSocket) return true;
  socket_ = platform::CreateTcpSocket();
  if (socket_ == platform::kInvalidSocket ||
      !platform::ConnectIPv4(socket_, address_, port_, kRigctldTimeoutMs)) {
    *why = "no connection";
    Drop();
    return false;
  }
  platform::SetNoDelay(socket_);
  // Without these two a silent rigctld would block the follower's thread, and Follower::Stop,
  // which joins it, as well.
  platform::SetReceiveTimeout(socket_, kRigctldTimeoutMs);
  platform::SetSendTimeout(socket_, kRigctldTimeoutMs);
  return true;
}

void RigctldLink::Drop() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  // Leftovers of the old connection would otherwise be read as the answer to the first command on
  // the next one.
  pending_.clear();
}

bool RigctldLink::ReadLine(std::string* line, std::string* why) {
  size_t end;
  while ((end = pending_.find('\n')) == std::string::npos) {
    // Tested before each receive, so pending_ cannot grow past the limit by more than one buffer,
    // 512 bytes.
    if (pending_.size() > kRigctldMaxLine) {
      *why = "a reply line longer than " + std::to_string(kRigctldMaxLine) + " bytes";
      return false;
    }
    char buffer[512];
    const int n = platform::Recv(socket_, buffer, sizeof buffer);
    if (n <= 0) {
      *why = n == 0 ? "the connection was closed" : "no answer";
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
  // The loop misses a line that passes the limit in the same receive that brings its newline.
  if (end > kRigctldMaxLine) {
    *why = "a reply line longer than " + std::to_string(kRigctldMaxLine) + " bytes";
    return false;
  }
  *line = pending_.substr(0, end);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  pending_.erase(0, end + 1);
  return true;
}

// `lines` is the length of a successful reply: 1 for "f" and for a set's "RPRT 0", 2 for "m",
// whose lines come back joined, as in "USB\n2400".
bool RigctldLink::Exchange(const std::string& command, int lines, std::string* reply,
                           std::string* why) {
  if (!Connect(why)) return false;
  const std::string text = command + "\n";
  bool ok = platform::Send(socket_, text.data(), static_cast<int>(text.size())) ==
            static_cast<int>(text.size());
  if (!ok) *why = "the connection failed";
  reply->clear();
  for (int i = 0; ok && i < lines; ++i) {
    std::string line;
    ok = ReadLine(&line, why);
    if (!ok) break;
    if (line.compare(0, 5, "RPRT ") == 0) {
      // A refusal ends the reply, whatever was to come; "RPRT 0" is a set's success.
      if (line != "RPRT 0") {
        *why = "rigctld answered " + line;
        // The connection stays open: the refusal was read to its end, so both sides are still in
        // step.
        return false;
      }
      return true;
    }
    if (i > 0) *reply += '\n';
    *reply += line;
  }
  // Out of step with rigctld after a failure: a fresh connection starts clean.
  if (!ok) Drop();
  return ok;
}

ReadResult RigctldLink::Read(uint32_t, Tuning* tuning, std::string* why) {
  std::string frequency, mode;
  if (!Exchange("f", 1, &frequency, why) || !Exchange("m", 2, &mode, why)) return ReadResult::Lost;
  if (!ParseHz(frequency, &tuning->hz)) {
    *why = "rigctld's frequency is not a number";
    // An answer that is no frequency may belong to another command, so the connection is not used
    // further.
    Drop();
    return ReadResult::Lost;
  }
  tuning->mode = kvtrigctld::KvtModeFor(mode.substr(0, mode.find('\n')));
  return ReadResult::Fresh;
}

bool RigctldLink::Tune(int64_t hz, std::string* why) {
  std::string reply;
  return Exchange("F " + std::to_string(hz), 1, &reply, why);
}

bool RigctldLink::SetMode(const std::string& receiverMode, std::string* why) {
  const std::string mode = kvtrigctld::HamlibModeFor(receiverMode);
  // Nothing is sent in this case; the follower reports the reason once and leaves the
  // transceiver's mode alone.
  if (mode.empty()) {
    *why = "Hamlib has no mode for " + receiverMode;
    return false;
  }
  std::string reply;
  // Passband 0: the rig's normal one for the mode.
  return Exchange("M " + mode + " 0", 1, &reply, why);
}

}  // namespace kvtfollow
