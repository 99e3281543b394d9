// kvt-cat's side of KVTBridge's protocol: what the Kenwood command layer asks of the receiver, and
// the KVTBridge client that answers it.
// Ownership and threading: a KvtLink owns its client and belongs to the one thread that serves its
// CAT client (a TCP connection or the pseudo-terminal).
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvt-client/kvt_client.h"

namespace kvtcat {

// Taken ("OK": parked for the receiver), NotTaken (no reply: KVTBridge takes no SET while the
// receiver is off) or Failed (KVTBridge not reachable, gone, or silent).
using SetResult = kvtclient::SetReply;

// What the command layer asks of the receiver; the tests give it a fake.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // A GET line and its one-line reply; false when KVTBridge could not be asked.
  virtual bool Get(const std::string& command, std::string* reply) = 0;
  virtual SetResult Set(const std::string& command) = 0;
  // The clock and the pause that a set's wait for the receiver runs on.
  virtual uint64_t NowMs() = 0;
  virtual void Pause(uint32_t milliseconds) = 0;
};

class KvtLink : public Receiver {
 public:
  KvtLink(uint32_t address, uint16_t port);

  bool Get(const std::string& command, std::string* reply) override;
  SetResult Set(const std::string& command) override;
  uint64_t NowMs() override;
  void Pause(uint32_t milliseconds) override;

 private:
  kvtclient::KvtClient client_;
};

}  // namespace kvtcat
