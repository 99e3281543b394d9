// A fake KVTBridge for kvt-web's tests: it answers GET lines from a table it keeps, takes SET lines
// as KVTBridge does (nothing while the power is off; a frequency outside the range answered "OK"
// but not stored; a volume held to the maximum), and can be stopped and started on the same port.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace kvtweb_test {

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

 private:
  void Accept();
  void Serve(platform::SocketHandle client);
  std::string Answer(const std::string& line, bool* reply);

  std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> setLines_;
  std::vector<platform::SocketHandle> clients_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

}  // namespace kvtweb_test
