#include "tools/kvt-client/kvt_client.h"

#include <algorithm>
#include <chrono>

#include "kvtbridge/protocol.h"
#include "platform/network.h"

namespace kvtclient {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// "GET VERSION" always gets this, whatever the receiver's state.
using kvtbridge::kVersionReply;

}  // namespace

KvtClient::KvtClient(uint32_t address, uint16_t port, const KvtClientOptions& options)
    : address_(address), port_(port), options_(options) {}

KvtClient::~KvtClient() { Close(); }

void KvtClient::Close() { connection_.Close(); }

bool KvtClient::Open() {
  if (IsOpen()) return true;
  const uint64_t started = NowMs();
  for (;;) {
    const uint64_t attemptStarted = NowMs();
    uint32_t attemptMs = options_.connectAttemptMs;
    if (options_.connectBudgetMs > 0) {
      const uint64_t spent = attemptStarted - started;
      if (spent >= options_.connectBudgetMs) return false;
      attemptMs =
          std::min<uint32_t>(attemptMs, options_.connectBudgetMs - static_cast<uint32_t>(spent));
    }
    if (connection_.Connect(address_, port_, attemptMs)) {
      platform::SetNoDelay(connection_.Handle());
      connection_.SetReceiveTimeout(options_.replyTimeoutMs);
      return true;
    }
    if (options_.connectBudgetMs == 0) return false;
    // Failing before the attempt's time is up means an answer (refused, unreachable), not
    // silence: asking again would only delay the error.
    if (NowMs() - attemptStarted + 50 < attemptMs) return false;
  }
}

bool KvtClient::Ask(const std::vector<std::string>& commands, std::vector<std::string>* replies) {
  std::string lines;
  for (const std::string& command : commands) lines += command + "\n";
  lines += "GET VERSION\n";
  replies->clear();
  std::string reply;
  if (commands.empty() || !Exchange(lines, &reply)) return false;
  for (size_t i = 0;; ++i) {
    if (i == commands.size()) {
      if (reply == kVersionReply) return true;
      return Fail("KVTBridge answered out of step: a line too many in its replies", true);
    }
    if (i + 1 == commands.size() && reply == kVersionReply)
      return Fail("KVTBridge answered out of step: a reply line missing", true);
    replies->push_back(reply);
    if (!ReadLine(&reply)) return false;
  }
}

bool KvtClient::Get(const std::string& command, std::string* reply) {
  return Exchange(command + "\n", reply);
}

SetReply KvtClient::Set(const std::string& command) {
  // A SET gets "OK" or, while the receiver is off, nothing at all. The GET VERSION behind it is
  // always answered, so its reply coming first tells that the SET was not taken, without a wait.
  std::string first, second;
  if (!Exchange(command + "\nGET VERSION\n", &first)) return SetReply::Failed;
  if (first == kVersionReply) return SetReply::NotTaken;
  if (first != "OK") {
    Fail("KVTBridge answered out of step: \"" + first + "\" to a SET", true);
    return SetReply::Failed;
  }
  if (!ReadLine(&second)) return SetReply::Failed;
  if (second != kVersionReply) {
    Fail("KVTBridge answered out of step: a line too many after a SET's OK", true);
    return SetReply::Failed;
  }
  return SetReply::Taken;
}

bool KvtClient::Exchange(const std::string& lines, std::string* reply) {
  const bool wasOpen = IsOpen();
  givenUp_.clear();
  if (ExchangeOnce(lines, reply)) return true;
  if (!options_.retryOnNewConnection || !wasOpen || outOfStep_) return false;
  givenUp_ = problem_;
  return ExchangeOnce(lines, reply);
}

bool KvtClient::ExchangeOnce(const std::string& lines, std::string* reply) {
  problem_.clear();
  outOfStep_ = false;
  // Whatever waits unread on an open connection was sent when nothing was asked: read now, it
  // would pass for the reply to what is asked next.
  if (IsOpen() && connection_.HasUnread())
    return Fail("KVTBridge answered out of step: a line came when nothing was asked", true);
  const bool fresh = !IsOpen();
  if (!Open()) {
    problem_ = "KVTBridge cannot be reached";
    return false;
  }
  // A new connection may still wait in KVTBridge's backlog until its listener gets to it (one
  // client after another, each session a new thread): its first reply gets the connection's
  // budget, later ones the normal time-out.
  const bool longFirstReply = fresh && options_.connectBudgetMs > 0;
  if (longFirstReply) connection_.SetReceiveTimeout(options_.connectBudgetMs);
  if (!SendAll(lines) || !ReadLine(reply)) return false;
  if (longFirstReply) connection_.SetReceiveTimeout(options_.replyTimeoutMs);
  return true;
}

bool KvtClient::SendAll(const std::string& text) {
  if (connection_.Send(text)) return true;
  return Fail("the connection to KVTBridge failed");
}

bool KvtClient::ReadLine(std::string* line) {
  // A receive that runs into the time-out fails too: a KVTBridge that stopped answering counts as
  // gone.
  switch (connection_.ReadLine(line, options_.maxReplyBytes)) {
    case LineConnection::Outcome::Line: break;
    case LineConnection::Outcome::Ended: return Fail("KVTBridge closed the connection");
    case LineConnection::Outcome::TimedOut:
      return Fail("KVTBridge did not answer within " + std::to_string(options_.replyTimeoutMs) +
                  " ms");
    case LineConnection::Outcome::TooLong:
      return Fail("KVTBridge sent a line over " + std::to_string(options_.maxReplyBytes) +
                  " bytes");
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

bool KvtClient::Fail(const std::string& why, bool outOfStep) {
  Close();
  problem_ = why;
  outOfStep_ = outOfStep;
  return false;
}

}  // namespace kvtclient
