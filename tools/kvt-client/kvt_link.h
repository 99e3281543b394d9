// A tool's side of KVTBridge's protocol: what a command layer (kvt-cat's Kenwood commands,
// kvt-rigctld's rigctl ones) asks of the receiver, and the KVTBridge client that answers it, made
// when it is first needed and made again after a failure, so that a KVTBridge that was away is
// found again.
// Ownership and threading: a KvtLink owns its client and belongs to the one thread that serves its
// client (a TCP connection or kvt-cat's pseudo-terminal).
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvt-client/kvt_client.h"

namespace kvtclient {

// What a command layer asks of the receiver; the tests give it a fake.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // A GET line and its one-line reply; false when KVTBridge could not be asked.
  virtual bool Get(const std::string& command, std::string* reply) = 0;
  virtual SetReply Set(const std::string& command) = 0;
  // The clock and the pause that a set's wait for the receiver runs on.
  virtual uint64_t NowMs() = 0;
  virtual void Pause(uint32_t milliseconds) = 0;
};

class KvtLink : public Receiver {
 public:
  // `replyTimeoutMs`: how long a reply may take; `connectBudgetMs`: how long a connection may take,
  // its attempts resent while it lasts (what a tool's clients wait decides both).
  KvtLink(uint32_t address, uint16_t port, uint32_t replyTimeoutMs, uint32_t connectBudgetMs);

  bool Get(const std::string& command, std::string* reply) override;
  SetReply Set(const std::string& command) override;
  uint64_t NowMs() override;
  void Pause(uint32_t milliseconds) override;

 private:
  KvtClient client_;
};

}  // namespace kvtclient
