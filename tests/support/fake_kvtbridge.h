// A fake KVTBridge for the tests of the receiver feed and the bridges: it answers GET lines from a
// table it keeps, takes SET lines as KVTBridge does (nothing while the power is off; a frequency
// outside the range answered "OK" but not stored, replacing no request waiting; a volume held to
// the maximum; with a hand-over delay, one waiting request per setting, a later one replacing it,
// carried out once the delay has passed), sends without delay (TCP_NODELAY) as KVTBridge does, or
// answers late on request, counts what it is asked, and can be stopped and started on the same
// port. On request it disturbs one reply as a faulty KVTBridge or network would: sent twice, left
// out, or sent late.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/network.h"

namespace testing_support {

class FakeKvtBridge {
 public:
  FakeKvtBridge();
  ~FakeKvtBridge();

  // Listens on the first free port from 21700 up (or on `port`); false when none could be had.
  bool Start(uint16_t port = 0);
  // Closes the listener and every connection, as a stopped KVTBridge would.
  void Stop();
  uint16_t Port() const { return port_; }

  void Set(const std::string& key, const std::string& value);
  std::string Get(const std::string& key);
  // Every SET line received, in order.
  std::vector<std::string> SetLines();
  // A taken SET waits this long before the receiver carries it out (0: at once).
  void SetHandOverDelay(uint32_t milliseconds);
  // Each batch of lines received is answered this long after it arrived (0: at once): a
  // KVTBridge slowed down by a loaded or emulating machine.
  void SetReplyDelay(uint32_t milliseconds);
  enum class Fault {
    Extra,  // the reply is sent twice
    Drop,   // the reply is not sent
    Late,   // the reply, and all that follows it, is sent `lateMs` later
  };
  // The next reply to `line` (exactly as received), on any connection, is disturbed once.
  void Disturb(const std::string& line, Fault fault, uint32_t lateMs = 0);
  int Disturbed();    // disturbances carried out since the start of the fake
  int Connections();  // accepted since the start of the fake
  int GetLines();     // GET lines received since the start of the fake

 private:
  void Accept();
  void Serve(platform::SocketHandle client);
  std::string Answer(const std::string& line, bool* reply);
  // Sends the reply to `line` (disturbed when asked); false when the connection failed.
  bool Reply(platform::SocketHandle client, const std::string& line, const std::string& answer);
  void Store(const std::string& key, const std::string& value);  // under mutex_
  void HandOver();                                               // under mutex_
  bool InRange(const std::string& frequency);                    // under mutex_

  struct Waiting {
    std::string value;
    std::chrono::steady_clock::time_point due;
  };

  std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> setLines_;
  std::map<std::string, Waiting> waiting_;  // one per setting
  uint32_t handOverDelayMs_ = 0;
  std::atomic<uint32_t> replyDelayMs_{0};
  struct Disturbance {
    std::string line;
    Fault fault = Fault::Extra;
    uint32_t lateMs = 0;
  };
  std::vector<Disturbance> disturbances_;
  int disturbed_ = 0;
  int connections_ = 0;
  int getLines_ = 0;
  std::vector<platform::SocketHandle> clients_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

}  // namespace testing_support
