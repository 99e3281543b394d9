#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Where a symbolic link leads; empty when `path` is not one.
std::string LinkTarget(const std::string& path) {
  char target[256];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The message is built before ClosePty runs, since its system calls may overwrite errno.
bool Fail(Pty* pty, std::string* error, const std::string& what) {
  *error = what + ": " + std::strerror(errno);
  ClosePty(*pty);
  return false;
}

}  // namespace

bool PtySupported() { return true; }

bool OpenPty(const std::string& linkPath, Pty* pty, std::string* error) {
  *pty = Pty();
  pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) {
    return Fail(pty, error, "no pseudo-terminal");
  }
  const char* device = ptsname(pty->master);
  if (device == nullptr) return Fail(pty, error, "no pseudo-terminal");
  pty->device = device;
  // While a side is open here, a program closing the device does not end the terminal for the
  // next one (our reads would fail with EIO until it is reopened).
  pty->terminal = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->terminal < 0) return Fail(pty, error, "cannot open " + pty->device);
  termios settings;
  if (tcgetattr(pty->terminal, &settings) != 0)
    return Fail(pty, error, "cannot set up the terminal");
  cfmakeraw(&settings);
  if (tcsetattr(pty->terminal, TCSANOW, &settings) != 0) {
    return Fail(pty, error, "cannot set up the terminal");
  }
  // Only a link into /dev/pts/, such as one left by an earlier run, is replaced. Anything else at
  // the path stays, and symlink then fails with EEXIST.
  if (LinkTarget(linkPath).compare(0, 9, "/dev/pts/") == 0) unlink(linkPath.c_str());
  if (symlink(device, linkPath.c_str()) != 0) return Fail(pty, error, "cannot create " + linkPath);
  // Set only once the link exists, so that an earlier failure gives ClosePty no link to remove.
  pty->link = linkPath;
  return true;
}

int ReadPty(Pty& pty, void* buffer, int length, uint32_t timeoutMs) {
  pollfd wait = {pty.master, POLLIN, 0};
  const int ready = poll(&wait, 1, static_cast<int>(timeoutMs));
  // A signal counts as nothing read yet, like a timeout, so the caller can simply ask again; -1 is
  // kept for real errors.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  const ssize_t n = read(pty.master, buffer, static_cast<size_t>(length));
  if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
  return static_cast<int>(n);
}

bool WritePty(Pty& pty, const void* data, int length, uint32_t timeoutMs) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    pollfd wait = {pty.master, POLLOUT, 0};
    // The limit holds for each wait, not for the whole write: data taken in three parts may need
    // nearly three times timeoutMs. After false, part of the data may already be written.
    if (poll(&wait, 1, static_cast<int>(timeoutMs)) <= 0) return false;
    const ssize_t n = write(pty.master, bytes, static_cast<size_t>(length));
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (n > 0) {
      bytes += n;
      length -= static_cast<int>(n);
    }
  }
  return true;
}

void ClosePty(Pty& pty) {
  // Another OpenPty on the same path may have put its own link there, which must stay.
  if (!pty.link.empty() && LinkTarget(pty.link) == pty.device) unlink(pty.link.c_str());
  if (pty.terminal >= 0) close(pty.terminal);
  if (pty.master >= 0) close(pty.master);
  pty = Pty();
}

}  // namespace platform
