// The bridge's side of KVTBridge's protocol: one connection per rigctld client, made when it is
// first needed and made again after a failure, so that a KVTBridge that was away is found again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace rigctld {

enum class SetResult {
  Taken,     // "OK": parked for the receiver
  NotTaken,  // no reply: KVTBridge takes no SET while the receiver is off
  Failed,    // KVTBridge not reachable, gone, or silent
};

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
  // `timeoutMs`: how long a reply may take. A connection gets longer (see Connect).
  KvtLink(uint32_t address, uint16_t port, uint32_t timeoutMs);
  ~KvtLink() override;
  KvtLink(const KvtLink&) = delete;
  KvtLink& operator=(const KvtLink&) = delete;

  bool Get(const std::string& command, std::string* reply) override;
  SetResult Set(const std::string& command) override;
  uint64_t NowMs() override;
  void Pause(uint32_t milliseconds) override;

 private:
  // Sends the lines and reads the first reply line. A connection that was already open may have
  // been dropped by a KVTBridge that has since restarted: that failure is retried once on a new
  // one.
  bool Exchange(const std::string& lines, std::string* reply);
  bool ExchangeOnce(const std::string& lines, std::string* reply);
  bool ReadLine(std::string* line);
  bool Connect();
  void Drop();

  uint32_t address_;
  uint16_t port_;
  uint32_t timeoutMs_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::string pending_;  // bytes after the last reply read
};

}  // namespace rigctld
