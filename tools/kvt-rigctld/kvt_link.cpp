#include "tools/kvt-rigctld/kvt_link.h"

#include <algorithm>
#include <chrono>

#include "kvtbridge/protocol.h"

namespace rigctld {
namespace {
// KVTBridge's replies to the commands the bridge sends are short; anything longer is not KVTBridge.
constexpr size_t kMaxReply = 4096;
// "GET VERSION" always gets kvtbridge::kVersionReply, whatever the receiver's state.
using kvtbridge::kVersionReply;
// KVTBridge's listen backlog is 5: when more clients connect at once the system drops the SYN
// of the rest and sends it again after a second (three on Windows), then after two more. An
// attempt waits out the first resend, and a new attempt (a new SYN at once) follows while the
// budget lasts, inside the 6 s that \dump_state tells Hamlib clients to wait. A refused
// connection (nothing listening) is final.
constexpr uint32_t kConnectAttemptMs = 1200;
constexpr uint32_t kConnectBudgetMs = 4000;
}  // namespace

KvtLink::KvtLink(uint32_t address, uint16_t port, uint32_t timeoutMs)
    : address_(address), port_(port), timeoutMs_(timeoutMs) {}

KvtLink::~KvtLink() { Drop(); }

void KvtLink::Drop() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  pending_.clear();
}

uint64_t KvtLink::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void KvtLink::Pause(uint32_t milliseconds) { platform::SleepMs(milliseconds); }

bool KvtLink::Connect() {
  const uint64_t started = NowMs();
  for (;;) {
    const uint64_t attemptStarted = NowMs();
    const uint64_t spent = attemptStarted - started;
    if (spent >= kConnectBudgetMs) return false;
    const uint32_t attemptMs =
        std::min<uint32_t>(kConnectAttemptMs, kConnectBudgetMs - static_cast<uint32_t>(spent));
    socket_ = platform::CreateTcpSocket();
    if (socket_ == platform::kInvalidSocket) return false;
    if (platform::ConnectIPv4(socket_, address_, port_, attemptMs)) {
      platform::SetNoDelay(socket_);
      platform::SetReceiveTimeout(socket_, timeoutMs_);
      return true;
    }
    Drop();
    // Failing before the attempt's time is up means an answer (refused, unreachable), not
    // silence: asking again would only delay the error.
    if (NowMs() - attemptStarted + 50 < attemptMs) return false;
  }
}

bool KvtLink::Get(const std::string& command, std::string* reply) {
  return Exchange(command + "\n", reply);
}

SetResult KvtLink::Set(const std::string& command) {
  // A SET gets "OK" or, while the receiver is off, nothing at all. The GET VERSION behind it is
  // always answered, so its reply coming first tells that the SET was not taken, without a wait.
  std::string first, second;
  if (!Exchange(command + "\nGET VERSION\n", &first)) return SetResult::Failed;
  if (first == kVersionReply) return SetResult::NotTaken;
  if (first != "OK" || !ReadLine(&second) || second != kVersionReply) {
    Drop();
    return SetResult::Failed;
  }
  return SetResult::Taken;
}

bool KvtLink::Exchange(const std::string& lines, std::string* reply) {
  const bool wasOpen = socket_ != platform::kInvalidSocket;
  return ExchangeOnce(lines, reply) || (wasOpen && ExchangeOnce(lines, reply));
}

bool KvtLink::ExchangeOnce(const std::string& lines, std::string* reply) {
  const bool fresh = socket_ == platform::kInvalidSocket;
  if (fresh && !Connect()) return false;
  // A new connection may still wait in KVTBridge's backlog until its listener gets to it (one
  // client after another, each session a new thread): its first reply gets the connection's
  // budget, later ones the normal time-out.
  if (fresh) platform::SetReceiveTimeout(socket_, kConnectBudgetMs);
  size_t sent = 0;
  while (sent < lines.size()) {
    int n = platform::Send(socket_, lines.data() + sent, static_cast<int>(lines.size() - sent));
    if (n <= 0) {
      Drop();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  if (!ReadLine(reply)) {
    Drop();
    return false;
  }
  if (fresh) platform::SetReceiveTimeout(socket_, timeoutMs_);
  return true;
}

bool KvtLink::ReadLine(std::string* line) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line->assign(pending_, 0, end);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, end + 1);
      return true;
    }
    if (pending_.size() > kMaxReply) return false;
    char buffer[1024];
    // A receive that runs into the timeout fails too: a KVTBridge that stopped answering counts
    // as gone.
    int n = platform::Recv(socket_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace rigctld
