/*
 * Cuts a TCP byte stream into lines, counted bytes and an end-of-stream answer. Receive appends to
 * pending_ and the readers take from its front, so different kinds of read can follow one another
 * without losing bytes. Close and Reset drop pending_ with the socket, so nothing from one
 * connection is read on the next. SetReceiveTimeout acts on the socket held at that moment, so it
 * comes after Connect or Adopt.
 */
#include "tools/kvt-client/line_connection.h"

#include "platform/network.h"

namespace kvtclient {

LineConnection::~LineConnection() { Close(); }

bool LineConnection::Connect(uint32_t address, uint16_t port, uint32_t timeoutMs, uint32_t from) {
  Close();
  socket_ = platform::CreateTcpSocket();
  if (socket_ == platform::kInvalidSocket) return false;
  // Local port 0 lets the system pick one.
  if ((from != 0 && !platform::BindIPv4(socket_, from, 0)) ||
      !platform::ConnectIPv4(socket_, address, port, timeoutMs)) {
    Close();
    return false;
  }
  return true;
}

void LineConnection::Adopt(platform::SocketHandle connected) {
  Close();
  socket_ = connected;
}

void LineConnection::SetReceiveTimeout(uint32_t milliseconds) {
  platform::SetReceiveTimeout(socket_, milliseconds);
}

bool LineConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n =
        platform::Send(socket_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool LineConnection::Receive(Outcome* failure) {
  char buffer[1024];
  // 0 is the peer's orderly end; the last error is consulted only below 0, as an orderly end sets
  // none.
  const int n = platform::Recv(socket_, buffer, sizeof buffer);
  if (n > 0) {
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // A receive time-out and a reset both fail; only the time-out means the stream is still open.
  *failure = n < 0 && platform::LastNetErrorTimedOut() ? Outcome::TimedOut : Outcome::Ended;
  return false;
}

LineConnection::Outcome LineConnection::ReadLine(std::string* line, size_t longest) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line->assign(pending_, 0, end);
      pending_.erase(0, end + 1);
      return Outcome::Line;
    }
    Outcome failure = Outcome::TooLong;
    // Checked only when no LF is pending: with `longest` 4096, 4000 bytes held and 1024 more
    // ending in LF still make a line, of 5023 bytes; without the LF, 5024 is TooLong.
    if (pending_.size() > longest || !Receive(&failure)) {
      line->swap(pending_);
      // The swap left the caller's old text here.
      pending_.clear();
      return failure;
    }
  }
}

bool LineConnection::HasUnread() {
  Outcome failure;
  // An ended stream is readable too: Receive then fails and the answer is false.
  return !pending_.empty() || (platform::WaitReadable(socket_, 0) == 1 && Receive(&failure));
}

std::string LineConnection::Read(size_t count) {
  Outcome failure;
  while (pending_.size() < count && Receive(&failure)) {
  }
  std::string bytes = pending_.substr(0, count);
  pending_.erase(0, bytes.size());
  return bytes;
}

bool LineConnection::WaitForEnd(std::string* unexpected) {
  for (;;) {
    if (unexpected != nullptr) unexpected->append(pending_);
    pending_.clear();
    Outcome failure;
    if (!Receive(&failure)) return failure == Outcome::Ended;
  }
}

void LineConnection::ShutdownSend() { platform::ShutdownSend(socket_); }

void LineConnection::Reset() {
  if (socket_ != platform::kInvalidSocket) platform::CloseWithReset(socket_);
  socket_ = platform::kInvalidSocket;
  pending_.clear();
}

void LineConnection::Close() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  pending_.clear();
}

}  // namespace kvtclient
