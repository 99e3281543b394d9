#include "tools/kvt-web/kvt_connection.h"

#include "kvtbridge/protocol.h"

namespace kvtweb {
namespace {
// KVTBridge's replies to what kvt-web asks are short; a longer line is not KVTBridge.
constexpr size_t kMaxReply = 1024;
}  // namespace

KvtConnection::KvtConnection(uint32_t address, uint16_t port, uint32_t timeoutMs)
    : address_(address), port_(port), timeoutMs_(timeoutMs) {}

KvtConnection::~KvtConnection() { Close(); }

bool KvtConnection::Open() {
  if (IsOpen()) return true;
  socket_ = platform::CreateTcpSocket();
  if (socket_ == platform::kInvalidSocket) return false;
  if (!platform::ConnectIPv4(socket_, address_, port_, timeoutMs_)) {
    Close();
    return false;
  }
  platform::SetNoDelay(socket_);
  platform::SetReceiveTimeout(socket_, timeoutMs_);
  return true;
}

void KvtConnection::Close() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  pending_.clear();
}

bool KvtConnection::Ask(const std::vector<std::string>& commands,
                        std::vector<std::string>* replies) {
  if (!Open()) return false;
  std::string lines;
  for (const std::string& command : commands) lines += command + "\n";
  replies->clear();
  if (!SendAll(lines)) return false;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string reply;
    if (!ReadLine(&reply)) return false;
    replies->push_back(reply);
  }
  return true;
}

SetReply KvtConnection::Set(const std::string& command) {
  // A SET gets "OK" or, while the receiver is off, nothing at all. The GET VERSION behind it is
  // always answered, so its reply coming first tells that the SET was not taken, without a wait.
  if (!Open()) return SetReply::Failed;
  std::string first, second;
  if (!SendAll(command + "\nGET VERSION\n") || !ReadLine(&first)) return SetReply::Failed;
  if (first == kvtbridge::kVersionReply) return SetReply::NotTaken;
  if (first != "OK" || !ReadLine(&second) || second != kvtbridge::kVersionReply) {
    Close();
    return SetReply::Failed;
  }
  return SetReply::Taken;
}

bool KvtConnection::SendAll(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const int n = platform::Send(socket_, text.data() + sent, static_cast<int>(text.size() - sent));
    if (n <= 0) {
      Close();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool KvtConnection::ReadLine(std::string* line) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line->assign(pending_, 0, end);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, end + 1);
      return true;
    }
    if (pending_.size() > kMaxReply) break;
    char buffer[1024];
    // A receive that runs into the timeout fails too: a silent KVTBridge counts as gone.
    const int n = platform::Recv(socket_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending_.append(buffer, static_cast<size_t>(n));
  }
  Close();
  return false;
}

}  // namespace kvtweb
