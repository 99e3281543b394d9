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
#include "tools/kvt-cat/cat_server.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-server/session_server.h"

namespace {

// How soon the pseudo-terminal's session sees a stop: a terminal cannot be woken like a socket.
constexpr uint32_t kPtyPollMs = 200;
// A pseudo-terminal that nobody reads loses what it was not taken after this long.
constexpr uint32_t kPtyWriteTimeoutMs = 1000;

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-cat [--port PORT] [--listen ADDRESS] [--allow NETWORK[,NETWORK...]]\n"
      "               [--read-only] [--kvt HOST:PORT] [--pty PATH]\n"
      "  --port PORT        TCP port for Kenwood CAT clients (default %u: next to KVTBridge's\n"
      "                     %u, clear of rigctld's 4532)\n",
      static_cast<unsigned>(kvtcat::kDefaultPort), static_cast<unsigned>(kvtbridge::kPort));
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

class PtyChannel : public kvtcat::Channel {
 public:
  explicit PtyChannel(platform::Pty& pty) : pty_(pty) {}
  int Read(char* buffer, int length) override {
    return platform::ReadPty(pty_, buffer, length, kPtyPollMs);
  }
  // Programs come and go on a terminal: what none of them takes is dropped, and serving goes on.
  bool Write(const std::string& text) override {
    platform::WritePty(pty_, text.data(), static_cast<int>(text.size()), kPtyWriteTimeoutMs);
    return true;
  }

 private:
  platform::Pty& pty_;
};

struct PtyService {
  platform::Pty pty;
  kvtcat::CatServer* cat;
  kvtserver::SessionServer* server;
};

uint32_t RunPty(void* argument) {
  PtyService& service = *static_cast<PtyService*>(argument);
  PtyChannel channel(service.pty);
  const auto stopping = [&service] { return service.server->Stopping(); };
  service.cat->Converse(channel, stopping);
  if (!stopping())
    std::fprintf(stderr, "kvt-cat: the pseudo-terminal failed; it is no longer served\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kvtserver::Options options;
  options.port = kvtcat::kDefaultPort;
  std::string pty;  // empty: none
  const kvtcommon::OptionRule ptyOption{"--pty", kvtcommon::OptionValue::Required,
                                        [&](const std::string& value, std::string* why) {
                                          if (value.empty()) *why = "a path is needed";
                                          pty = value;
                                          return !value.empty();
                                        }};
  std::string error;
  switch (kvtserver::ParseOptions(argc, argv, {ptyOption}, &options, &error)) {
    case kvtserver::Parsed::Serve: break;
    case kvtserver::Parsed::Help: Usage(stdout); return 0;
    case kvtserver::Parsed::Mistake:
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
  kvtserver::SessionServer server("kvt-cat", Usage, options, kvtcat::kLimits);
  if (const int status = server.Open()) return status;
  kvtclient::ReceiverFeed feed(kvtclient::BridgeFeedOptions(
      server.KvtAddress(), options.kvtPort, kvtcat::kKvtTimeoutMs, kvtcat::kKvtConnectBudgetMs));
  feed.Start();
  kvtcat::CatServer cat(feed, options.readOnly);
  PtyService ptyService{platform::Pty(), &cat, &server};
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
    kvtcat::SocketChannel channel(client);
    cat.Converse(channel, [&] { return server.Stopping(); });
  });
  if (ptyThread != 0) {
    // A thread that has ended is released by the wait; one still running is let go.
    const bool ptyEnded = platform::WaitThread(ptyThread, kvtcat::kLimits.stopGraceMs);
    if (!ptyEnded) platform::ReleaseThread(ptyThread);
    ended = ptyEnded && ended;
    platform::ClosePty(ptyService.pty);
  }
  if (ended) {
    cat.Stop();
    feed.Stop();
  }
  return server.Finish(ended);
}
