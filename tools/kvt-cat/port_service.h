// kvt-cat on a port that programs open as a radio's serial port: a serial port (a COM port, one end
// of a virtual null-modem pair) or a pseudo-terminal. One CAT session serves it on a thread of its
// own, for whichever program has the other end open; a port that fails (an adapter pulled out, a
// virtual pair removed) is opened again every second until it is back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pty.h"
#include "platform/serial.h"
#include "tools/kvt-cat/cat_server.h"

namespace kvtcat {

// How soon a port's session sees a stop: a port cannot be woken like a socket.
constexpr uint32_t kPortPollMs = 200;
// What a port's far end does not take within this long is dropped: programs come and go on a
// port, and one that does not read (or a handshake that holds us back) must not stall the rest.
constexpr uint32_t kPortWriteTimeoutMs = 1000;
// How often a failed port is tried again.
constexpr uint32_t kPortReopenMs = 1000;

class SerialChannel : public Channel {
 public:
  explicit SerialChannel(const platform::SerialPort& port) : port_(port) {}
  ~SerialChannel() override { platform::CloseSerialPort(port_); }
  int Read(char* buffer, int length) override;
  bool Write(const std::string& text) override;

 private:
  platform::SerialPort port_;
};

class PtyChannel : public Channel {
 public:
  explicit PtyChannel(const platform::Pty& pty) : pty_(pty) {}
  ~PtyChannel() override { platform::ClosePty(pty_); }
  int Read(char* buffer, int length) override;
  bool Write(const std::string& text) override;

 private:
  platform::Pty pty_;
};

// Opens the serial port `name` as a channel; null with the reason.
std::unique_ptr<Channel> OpenSerialChannel(const std::string& name, std::string* error);
// Makes a pseudo-terminal linked from `path` as a channel; null with the reason. `device` gets its
// device's name (/dev/pts/3).
std::unique_ptr<Channel> OpenPtyChannel(const std::string& path, std::string* device,
                                        std::string* error);

class PortService {
 public:
  using Opener = std::function<std::unique_ptr<Channel>(std::string* error)>;
  // `what` names the port in what `say` is told ("serial port COM7"); `say` is called on the
  // service's thread.
  PortService(CatServer& cat, std::string what, Opener open,
              std::function<void(const std::string&)> say);
  ~PortService();
  PortService(const PortService&) = delete;
  PortService& operator=(const PortService&) = delete;

  // Opens the port and serves it; false with the reason when it cannot be opened now.
  bool Start(std::string* error);
  // Ends the serving and closes the port: within a read's wait and a write's bound, plus the
  // command being answered.
  void Stop();

 private:
  void Run();
  bool Stopping();

  CatServer& cat_;
  const std::string what_;
  const Opener open_;
  const std::function<void(const std::string&)> say_;
  std::unique_ptr<Channel> channel_;  // the service's thread's once started
  std::mutex mutex_;                  // stop_
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kvtcat
