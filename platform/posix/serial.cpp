#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

bool Fail(SerialPort* port, std::string* error, const std::string& what) {
  *error = what + ": " + std::strerror(errno);
  CloseSerialPort(*port);
  return false;
}

}  // namespace

bool SerialPortNameValid(const std::string& name, std::string* why) {
  if (!name.empty() && name[0] == '/') return true;
  *why = "not a serial port (a terminal device's path, such as /dev/ttyUSB0)";
  return false;
}

bool OpenSerialPort(const std::string& name, uint32_t readWaitMs, uint32_t writeWaitMs,
                    SerialPort* port, std::string* error) {
  *port = SerialPort();
  if (!SerialPortNameValid(name, error)) return false;
  port->name = name;
  port->readWaitMs = readWaitMs;
  port->writeWaitMs = writeWaitMs;
  // Without O_NONBLOCK the open of a modem device would wait for its carrier.
  const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(port, error, "cannot open " + name);
  port->handle = fd;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || !isatty(fd)) {
    *error = "cannot open " + name + ": not a terminal device";
    CloseSerialPort(*port);
    return false;
  }
  // Ours alone, so that a second program on the same port does not take half of the commands.
  // Root may still open it: the device cannot refuse that.
  if (ioctl(fd, TIOCEXCL) != 0) return Fail(port, error, "cannot take " + name);
  termios settings;
  if (tcgetattr(fd, &settings) != 0) return Fail(port, error, "cannot set up " + name);
  cfmakeraw(&settings);
  // 8N1 without any handshake; modem lines ignored (CLOCAL), so that a far end that drops its
  // lines neither blocks us nor hangs the port up.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return Fail(port, error, "cannot set up " + name);
  // DTR and RTS up for a far end whose handshake waits for them. A pseudo-terminal has no such
  // lines, which is no fault.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
  return true;
}

int ReadSerialPort(SerialPort& port, void* buffer, int length) {
  pollfd wait = {static_cast<int>(port.handle), POLLIN, 0};
  const int ready = poll(&wait, 1, static_cast<int>(port.readWaitMs));
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  // A terminal whose other side is gone for good (a pseudo-terminal's master closed, an adapter
  // pulled out) says so as a hang-up or an error.
  if ((wait.revents & POLLIN) == 0) return -1;
  const ssize_t n = read(wait.fd, buffer, static_cast<size_t>(length));
  if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
  return n == 0 ? -1 : static_cast<int>(n);
}

bool WriteSerialPort(SerialPort& port, const void* data, int length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    pollfd wait = {static_cast<int>(port.handle), POLLOUT, 0};
    if (poll(&wait, 1, static_cast<int>(port.writeWaitMs)) <= 0 || (wait.revents & POLLOUT) == 0)
      return false;
    const ssize_t n = write(wait.fd, bytes, static_cast<size_t>(length));
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (n > 0) {
      bytes += n;
      length -= static_cast<int>(n);
    }
  }
  return true;
}

void CloseSerialPort(SerialPort& port) {
  if (port.handle >= 0) {
    const int fd = static_cast<int>(port.handle);
    ioctl(fd, TIOCNXCL);
    close(fd);
  }
  port = SerialPort();
}

}  // namespace platform
