#include "tools/kvt-client/kvt_link.h"

#include <chrono>

namespace kvtclient {
namespace {

KvtClientOptions LinkOptions(uint32_t replyTimeoutMs, uint32_t connectBudgetMs) {
  KvtClientOptions options;
  options.replyTimeoutMs = replyTimeoutMs;
  // KVTBridge's listen backlog is 5: when more clients connect at once the system drops the SYN
  // of the rest and sends it again after a second (three on Windows). An attempt waits out the
  // first resend, and a new attempt (a new SYN at once) follows while the budget lasts. A refused
  // connection (nothing listening) is final.
  options.connectAttemptMs = 1200;
  options.connectBudgetMs = connectBudgetMs;
  // A connection kept open between a client's commands may have been dropped by a KVTBridge that
  // has since restarted.
  options.retryOnNewConnection = true;
  // KVTBridge's replies to the commands the tools send are short; anything longer is not
  // KVTBridge.
  options.maxReplyBytes = 4096;
  return options;
}

}  // namespace

KvtLink::KvtLink(uint32_t address, uint16_t port, uint32_t replyTimeoutMs, uint32_t connectBudgetMs)
    : client_(address, port, LinkOptions(replyTimeoutMs, connectBudgetMs)) {}

uint64_t KvtLink::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void KvtLink::Pause(uint32_t milliseconds) { platform::SleepMs(milliseconds); }

bool KvtLink::Get(const std::string& command, std::string* reply) {
  return client_.Get(command, reply);
}

SetReply KvtLink::Set(const std::string& command) { return client_.Set(command); }

}  // namespace kvtclient
