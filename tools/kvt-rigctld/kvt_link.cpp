#include "tools/kvt-rigctld/kvt_link.h"

#include "kvtbridge/protocol.h"

namespace rigctld {
namespace {
// KVTBridge's replies to the commands the bridge sends are short; anything longer is not KVTBridge.
constexpr size_t kMaxReply = 4096;
// "GET VERSION" always gets kvtbridge::kVersionReply, whatever the receiver's state.
using kvtbridge::kVersionReply;
}  // namespace

KvtLink::KvtLink(uint32_t address, uint16_t port, uint32_t timeoutMs)
    : address_(address), port_(port), timeoutMs_(timeoutMs) {}

KvtLink::~KvtLink() { Drop(); }

void KvtLink::Drop() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  pending_.clear();
}

bool KvtLink::Get(const std::string& command, std::string* reply) {
  return Exchange(command + "\n", reply);
}

SetResult KvtLink::Set(const std::string& command) {
  // A SET gets "OK" or, while the receiver is off, nothing at all. The GET VERSION behind it is
  // always answered, so its reply coming first tells that the SET was not taken, without a wait.
  std::string first, second;
  if (!Exchange(command + "\nGET VERSION\n", &first)) return SetResult::Failed;
  if (first == kVersionReply) return SetResult::NotTaken;
  if (first != "OK" || !ReadLine(&second) || second != kVersionReply) {
    Drop();
    return SetResult::Failed;
  }
  return SetResult::Taken;
}

bool KvtLink::Exchange(const std::string& lines, std::string* reply) {
  const bool wasOpen = socket_ != platform::kInvalidSocket;
  return ExchangeOnce(lines, reply) || (wasOpen && ExchangeOnce(lines, reply));
}

bool KvtLink::ExchangeOnce(const std::string& lines, std::string* reply) {
  if (socket_ == platform::kInvalidSocket) {
    socket_ = platform::CreateTcpSocket();
    if (socket_ == platform::kInvalidSocket) return false;
    if (!platform::ConnectIPv4(socket_, address_, port_, timeoutMs_)) {
      Drop();
      return false;
    }
    platform::SetNoDelay(socket_);
    platform::SetReceiveTimeout(socket_, timeoutMs_);
  }
  size_t sent = 0;
  while (sent < lines.size()) {
    int n = platform::Send(socket_, lines.data() + sent, static_cast<int>(lines.size() - sent));
    if (n <= 0) {
      Drop();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  if (!ReadLine(reply)) {
    Drop();
    return false;
  }
  return true;
}

bool KvtLink::ReadLine(std::string* line) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line->assign(pending_, 0, end);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, end + 1);
      return true;
    }
    if (pending_.size() > kMaxReply) return false;
    char buffer[1024];
    // A receive that runs into the timeout fails too: a KVTBridge that stopped answering counts
    // as gone.
    int n = platform::Recv(socket_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace rigctld
