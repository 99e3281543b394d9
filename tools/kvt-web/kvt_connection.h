// kvt-web's side of KVTBridge's protocol: one connection, several commands sent at once and their
// replies read in order, and SET commands that tell "taken" from "not taken" without a wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvtweb {

enum class SetReply {
  Taken,     // "OK": parked for the receiver
  NotTaken,  // no reply: KVTBridge takes no SET while the receiver is off
  Failed,    // KVTBridge not reachable, gone, or silent
};

class KvtConnection {
 public:
  KvtConnection(uint32_t address, uint16_t port, uint32_t timeoutMs);
  ~KvtConnection();
  KvtConnection(const KvtConnection&) = delete;
  KvtConnection& operator=(const KvtConnection&) = delete;

  bool IsOpen() const { return socket_ != platform::kInvalidSocket; }
  bool Open();
  void Close();
  // Sends every command (one line each) in one write and reads one reply line per command. On a
  // failure the connection is closed and false returned.
  bool Ask(const std::vector<std::string>& commands, std::vector<std::string>* replies);
  SetReply Set(const std::string& command);

 private:
  bool SendAll(const std::string& text);
  bool ReadLine(std::string* line);

  uint32_t address_;
  uint16_t port_;
  uint32_t timeoutMs_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::string pending_;  // bytes after the last reply read
};

}  // namespace kvtweb
