// kvt-cat: the receiver as a Kenwood CAT radio (a TS-2000), in front of KVTBridge, for every
// program that steers a radio by Kenwood's commands: loggers, contest programs, OmniRig and
// Hamlib's Kenwood back ends. Served over TCP and, on POSIX, on a pseudo-terminal that such
// programs open as their serial port.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kvtbridge/protocol.h"
#include "platform/platform.h"
#include "tools/kvt-cat/cat_commands.h"
#include "tools/kvt-client/kvt_link.h"
#include "tools/kvt-server/session_server.h"

namespace {

// Next to KVTBridge's own port, so that the two are easy to remember and to open together in a
// firewall, and clear of Hamlib's rigctld and rotctld ports (4532, 4533), so that kvt-cat runs
// beside kvt-rigctld or rigctld.
constexpr uint16_t kDefaultPort = kvtbridge::kPort + 1;
constexpr uint32_t kPollMs = 200;  // how soon a session sees a stop
// A CAT program waits a few hundred milliseconds for an answer and then asks again: an answer that
// comes later than that would be read as the answer to its next command. So KVTBridge gets one
// second, and a connection one resend; past that the command goes unanswered, as a radio that is
// switched off leaves it, and the next command connects afresh.
constexpr uint32_t kKvtTimeoutMs = 1000;
constexpr uint32_t kKvtConnectBudgetMs = 1500;
// A client that takes none of its answers for this long is dropped, so that it holds no thread
// for good; a pseudo-terminal that nobody reads loses what it was not taken instead.
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kPtyWriteTimeoutMs = 1000;
// At most this many TCP clients at once; the next is closed as soon as it is accepted. Real use is
// a handful of programs. Each session costs a thread with the platform layer's 256 KiB stack and
// two sockets (its client's, KVTBridge's): 256 sessions reserve 64 MiB of a 32-bit process's 2 GiB
// and take 512 descriptors of the 1,024 a Linux process gets by default.
// Sessions get 3 s to finish after a stop.
constexpr kvtserver::Limits kLimits{256, kSendTimeoutMs, 3000};

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-cat [--port PORT] [--listen ADDRESS] [--allow NETWORK[,NETWORK...]]\n"
      "               [--read-only] [--kvt HOST:PORT] [--pty PATH]\n"
      "  --port PORT        TCP port for Kenwood CAT clients (default %u: next to KVTBridge's\n"
      "                     %u, clear of rigctld's 4532)\n",
      static_cast<unsigned>(kDefaultPort), static_cast<unsigned>(kvtbridge::kPort));
  kvtserver::PrintSharedOptions(to);
  std::fprintf(
      to,
      "  --pty PATH         also serve a pseudo-terminal that programs open as the serial\n"
      "                     port PATH (Linux and other POSIX systems)\n"
      "\n"
      "It runs until Ctrl-C, SIGTERM or the close of its console window.\n"
      "exit status: 0 after a stop, 1 when it cannot listen (port in use) or serve the\n"
      "pseudo-terminal, 2 for a bad option\n");
}

// The byte stream a CAT client is on: a TCP connection or the pseudo-terminal.
class Channel {
 public:
  virtual ~Channel() = default;
  // Bytes read (waiting up to `waitMs` for them), 0 when none came, -1 once the client is gone.
  virtual int Read(char* buffer, int length, uint32_t waitMs) = 0;
  // False once the client is gone.
  virtual bool Write(const std::string& text) = 0;
};

class SocketChannel : public Channel {
 public:
  explicit SocketChannel(platform::SocketHandle socket) : socket_(socket) {}
  int Read(char* buffer, int length, uint32_t waitMs) override {
    const int ready = platform::WaitReadable(socket_, waitMs);
    if (ready <= 0) return ready;
    const int n = platform::Recv(socket_, buffer, length);
    return n > 0 ? n : -1;
  }
  bool Write(const std::string& text) override { return kvtserver::SendAll(socket_, text); }

 private:
  platform::SocketHandle socket_;
};

class PtyChannel : public Channel {
 public:
  explicit PtyChannel(platform::Pty& pty) : pty_(pty) {}
  int Read(char* buffer, int length, uint32_t waitMs) override {
    return platform::ReadPty(pty_, buffer, length, waitMs);
  }
  // Programs come and go on a terminal: what none of them takes is dropped, and serving goes on.
  bool Write(const std::string& text) override {
    platform::WritePty(pty_, text.data(), static_cast<int>(text.size()), kPtyWriteTimeoutMs);
    return true;
  }

 private:
  platform::Pty& pty_;
};

// Serves one client until it goes or the program stops: its commands in order, each answered
// before the next is read, and with auto-information on what changes at the receiver.
void Converse(Channel& channel, uint32_t kvtAddress, uint16_t kvtPort, bool readOnly) {
  kvtclient::KvtLink link(kvtAddress, kvtPort, kKvtTimeoutMs, kKvtConnectBudgetMs);
  kvtcat::CatSession session(link, readOnly);
  uint64_t nextReport = 0;
  while (!kvtserver::Stopping()) {
    uint32_t waitMs = kPollMs;
    if (session.AutoInformationOn()) {
      uint64_t now = link.NowMs();
      if (now >= nextReport) {
        if (!channel.Write(session.AutoInformation())) return;
        now = link.NowMs();
        nextReport = now + kvtcat::kAutoInformationPollMs;
      }
      waitMs = static_cast<uint32_t>(std::min<uint64_t>(waitMs, nextReport - now));
    }
    char buffer[1024];
    const int n = channel.Read(buffer, sizeof buffer, waitMs);
    if (n < 0) return;
    if (n > 0 && !channel.Write(session.Feed(buffer, static_cast<size_t>(n)))) return;
  }
}

struct PtyService {
  platform::Pty pty;
  uint32_t kvtAddress;
  uint16_t kvtPort;
  bool readOnly;
};

uint32_t RunPty(void* argument) {
  PtyService& service = *static_cast<PtyService*>(argument);
  PtyChannel channel(service.pty);
  Converse(channel, service.kvtAddress, service.kvtPort, service.readOnly);
  if (!kvtserver::Stopping())
    std::fprintf(stderr, "kvt-cat: the pseudo-terminal failed; it is no longer served\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kvtserver::Options options;
  options.port = kDefaultPort;
  std::string pty;  // empty: none
  const kvtserver::ToolOption ptyOption{"--pty", [&](const std::string& value, std::string* why) {
                                          if (value.empty()) *why = "--pty needs a path";
                                          pty = value;
                                          return !value.empty();
                                        }};
  std::string error;
  if (!kvtserver::ParseOptions(argc, argv, Usage, {ptyOption}, &options, &error)) {
    std::fprintf(stderr, "kvt-cat: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  if (!pty.empty() && !platform::PtySupported()) {
    std::fprintf(stderr, "kvt-cat: --pty %s: ", pty.c_str());
    platform::Pty none;
    platform::OpenPty(pty, &none, &error);
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  kvtserver::SessionServer server("kvt-cat", Usage, options, kLimits);
  if (const int status = server.Open()) return status;
  const uint32_t kvtAddress = server.KvtAddress();
  PtyService ptyService{platform::Pty(), kvtAddress, options.kvtPort, options.readOnly};
  platform::ThreadHandle ptyThread = 0;
  if (!pty.empty()) {
    if (!platform::OpenPty(pty, &ptyService.pty, &error)) {
      std::fprintf(stderr, "kvt-cat: --pty %s: %s\n", pty.c_str(), error.c_str());
      server.CloseListener();
      return 1;
    }
    ptyThread = platform::StartThread(RunPty, &ptyService);
    if (ptyThread == 0) {
      std::fprintf(stderr, "kvt-cat: --pty %s: no thread to serve it\n", pty.c_str());
      platform::ClosePty(ptyService.pty);
      server.CloseListener();
      return 1;
    }
    std::printf("kvt-cat: serial port %s (%s)\n", pty.c_str(), ptyService.pty.device.c_str());
  }
  bool ended = server.Run([&](platform::SocketHandle client) {
    SocketChannel channel(client);
    Converse(channel, kvtAddress, options.kvtPort, options.readOnly);
  });
  if (ptyThread != 0) {
    // A thread that has ended is released by the wait; one still running is let go.
    const bool ptyEnded = platform::WaitThread(ptyThread, kLimits.stopGraceMs);
    if (!ptyEnded) platform::ReleaseThread(ptyThread);
    ended = ptyEnded && ended;
    platform::ClosePty(ptyService.pty);
  }
  return server.Finish(ended);
}
