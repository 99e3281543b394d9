#include "tools/kvt-cat/kvt_link.h"

#include <chrono>

namespace kvtcat {
namespace {

kvtclient::KvtClientOptions LinkOptions() {
  kvtclient::KvtClientOptions options;
  // A CAT program waits a few hundred milliseconds for an answer and then asks again: an answer
  // that comes later than that would be read as the answer to its next command. So KVTBridge gets
  // one second, and a connection (KVTBridge's backlog drops a SYN when it is full; the system
  // sends it again after a second) one resend; past that the command goes unanswered, as a radio
  // that is switched off leaves it, and the next command connects afresh.
  options.replyTimeoutMs = 1000;
  options.connectAttemptMs = 1200;
  options.connectBudgetMs = 1500;
  // A connection kept open between commands may have been dropped by a KVTBridge that has since
  // restarted.
  options.retryOnNewConnection = true;
  // KVTBridge's replies to the commands kvt-cat sends are short; anything longer is not KVTBridge.
  options.maxReplyBytes = 4096;
  return options;
}

}  // namespace

KvtLink::KvtLink(uint32_t address, uint16_t port) : client_(address, port, LinkOptions()) {}

uint64_t KvtLink::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void KvtLink::Pause(uint32_t milliseconds) { platform::SleepMs(milliseconds); }

bool KvtLink::Get(const std::string& command, std::string* reply) {
  return client_.Get(command, reply);
}

SetResult KvtLink::Set(const std::string& command) { return client_.Set(command); }

}  // namespace kvtcat
