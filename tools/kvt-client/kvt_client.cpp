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
  replies->clear();
  std::string first;
  if (commands.empty() || !Exchange(lines, &first)) return false;
  replies->push_back(first);
  for (size_t i = 1; i < commands.size(); ++i) {
    std::string reply;
    if (!ReadLine(&reply)) return false;
    replies->push_back(reply);
  }
  return true;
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
  if (first != "OK" || !ReadLine(&second) || second != kVersionReply) {
    Close();
    return SetReply::Failed;
  }
  return SetReply::Taken;
}

bool KvtClient::Exchange(const std::string& lines, std::string* reply) {
  const bool wasOpen = IsOpen();
  return ExchangeOnce(lines, reply) ||
         (options_.retryOnNewConnection && wasOpen && ExchangeOnce(lines, reply));
}

bool KvtClient::ExchangeOnce(const std::string& lines, std::string* reply) {
  const bool fresh = !IsOpen();
  if (!Open()) return false;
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
  Close();
  return false;
}

bool KvtClient::ReadLine(std::string* line) {
  // A receive that runs into the time-out fails too: a KVTBridge that stopped answering counts as
  // gone.
  if (connection_.ReadLine(line, options_.maxReplyBytes) != LineConnection::Outcome::Line) {
    Close();
    return false;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace kvtclient
