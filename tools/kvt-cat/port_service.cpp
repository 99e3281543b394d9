/*
 * Serves a serial port or pseudo-terminal as one CAT client on its own thread. Start opens the
 * first channel on the caller's thread, so that a failure there is returned; after that the
 * service's thread converses on the channel and replaces it when it fails. Stop sets a flag that
 * both the conversation and the wait between attempts look at, then joins the thread.
 */
#include "tools/kvt-cat/port_service.h"

#include <chrono>
#include <utility>

namespace kvtcat {

// Takes no wait of its own: the limit was set when the port was opened.
int SerialChannel::Read(char* buffer, int length) {
  return platform::ReadSerialPort(port_, buffer, length);
}

// What the far end does not take is dropped, and serving goes on.
bool SerialChannel::Write(const std::string& text) {
  platform::WriteSerialPort(port_, text.data(), static_cast<int>(text.size()));
  return true;
}

int PtyChannel::Read(char* buffer, int length) {
  return platform::ReadPty(pty_, buffer, length, kPortPollMs);
}

bool PtyChannel::Write(const std::string& text) {
  platform::WritePty(pty_, text.data(), static_cast<int>(text.size()), kPortWriteTimeoutMs);
  // False would end Converse and make Run reopen the port merely because nobody was reading.
  return true;
}

std::unique_ptr<Channel> OpenSerialChannel(const std::string& name, std::string* error) {
  platform::SerialPort port;
  if (!platform::OpenSerialPort(name, kPortPollMs, kPortWriteTimeoutMs, &port, error))
    return nullptr;
  return std::unique_ptr<Channel>(new SerialChannel(port));
}

std::unique_ptr<Channel> OpenPtyChannel(const std::string& path, std::string* device,
                                        std::string* error) {
  platform::Pty pty;
  if (!platform::OpenPty(path, &pty, error)) return nullptr;
  *device = pty.device;
  return std::unique_ptr<Channel>(new PtyChannel(pty));
}

PortService::PortService(CatServer& cat, std::string what, Opener open,
                         std::function<void(const std::string&)> say)
    : cat_(cat), what_(std::move(what)), open_(std::move(open)), say_(std::move(say)) {}

PortService::~PortService() { Stop(); }

bool PortService::Start(std::string* error) {
  channel_ = open_(error);
  if (!channel_) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PortService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  // Not joinable on a second call, as when the destructor follows an explicit Stop. The channel is
  // released only after the join, since the thread uses it without a lock.
  if (thread_.joinable()) thread_.join();
  channel_.reset();
}

bool PortService::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void PortService::Run() {
  for (;;) {
    cat_.Converse(*channel_, [this] { return Stopping(); });
    channel_.reset();
    // Converse returns for a stop and for a failure alike; the flag tells which.
    if (Stopping()) return;
    say_(what_ + " failed; trying it again every second");
    std::string error;
    // Starts empty at each outage, so a reason already logged in an earlier one is logged again.
    std::string last;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits before the first attempt too, and returns at once if a stop is already set.
        if (stopped_.wait_for(lock, std::chrono::milliseconds(kPortReopenMs),
                              [this] { return stop_; }))
          return;
      }
      channel_ = open_(&error);
      if (channel_) break;
      // Each new reason once, not one line a second.
      if (error != last) say_(what_ + ": " + error);
      last = error;
    }
    say_(what_ + " is served again");
  }
}

}  // namespace kvtcat
