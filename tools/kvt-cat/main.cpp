// kvt-cat: the receiver as a Kenwood CAT radio (a TS-2000), in front of KVTBridge, for every
// program that steers a radio by Kenwood's commands: loggers, contest programs, OmniRig and
// Hamlib's Kenwood back ends. Served over TCP, on a serial port (one end of a virtual null-modem
// pair, or a cable) and, on POSIX, on a pseudo-terminal that such programs open as their serial
// port.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "platform/pty.h"
#include "platform/serial.h"
#include "platform/threads.h"
#include "tools/kvt-cat/cat_commands.h"
#include "tools/kvt-cat/cat_server.h"
#include "tools/kvt-cat/port_service.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-server/session_server.h"

namespace {

// Goes to stdout when help is asked for and to stderr after a bad option; the session server is
// handed it as well. The port numbers are filled in from the constants, so the text follows when
// they change.
void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-cat [--port PORT] [--listen ADDRESS] [--allow NETWORK[,NETWORK...]]\n"
      "               [--read-only] [--kvt HOST:PORT] [--serial PORT] [--pty PATH]\n"
      "  --port PORT        TCP port for Kenwood CAT clients (default %u: next to KVTBridge's\n"
      "                     %u, clear of rigctld's 4532)\n",
      static_cast<unsigned>(kvtcat::kDefaultPort), static_cast<unsigned>(kvtbridge::kPort));
  // Printed between two calls of our own, so that the shared options stand between --port and the
  // port services' options.
  kvtserver::PrintSharedOptions(to);
  // The escaped device name comes out as \\.\CNCA0.
  std::fprintf(
      to,
      "  --serial PORT      also serve the serial port PORT (COM7, \\\\.\\CNCA0; /dev/ttyUSB0 on\n"
      "                     Linux) at 9600 baud, 8N1, no handshake: on a virtual pair\n"
      "                     the program at the other end may choose any speed\n"
      "  --pty PATH         also serve a pseudo-terminal that programs open as the serial\n"
      "                     port PATH (Linux and other POSIX systems)\n"
      "\n"
      "It runs until Ctrl-C, SIGTERM or the close of its console window.\n"
      "exit status: 0 after a stop, 1 when it cannot listen (port in use), open the serial\n"
      "port or make the pseudo-terminal, 2 for a bad option\n");
}

}  // namespace

int main(int argc, char** argv) {
  kvtserver::Options options;
  options.port = kvtcat::kDefaultPort;
  std::string pty;  // empty: none
  // An empty path is refused here because an empty `pty` means "no pseudo-terminal" further down:
  // --pty "" would otherwise be dropped without a word.
  const kvtcommon::OptionRule ptyOption{"--pty", kvtcommon::OptionValue::Required,
                                        [&](const std::string& value, std::string* why) {
                                          if (value.empty()) *why = "a path is needed";
                                          pty = value;
                                          return !value.empty();
                                        }};
  std::string serial;  // empty: none
  // Only the name is checked while parsing; the port itself is opened by serialService.Start,
  // whose failure gives status 1 instead of 2.
  const kvtcommon::OptionRule serialOption{"--serial", kvtcommon::OptionValue::Required,
                                           [&](const std::string& value, std::string* why) {
                                             serial = value;
                                             return platform::SerialPortNameValid(value, why);
                                           }};
  std::string error;
  switch (kvtserver::ParseOptions(argc, argv, {ptyOption, serialOption}, &options, &error)) {
    case kvtserver::Parsed::Serve: break;
    case kvtserver::Parsed::Help: Usage(stdout); return 0;
    case kvtserver::Parsed::Mistake:
      std::fprintf(stderr, "kvt-cat: %s\n", error.c_str());
      Usage(stderr);
      return 2;
  }
  // Caught before anything listens, as a bad option (status 2). OpenPty is called only for the
  // reason it puts into `error`; `none` is not used.
  if (!pty.empty() && !platform::PtySupported()) {
    std::fprintf(stderr, "kvt-cat: --pty %s: ", pty.c_str());
    platform::Pty none;
    platform::OpenPty(pty, &none, &error);
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  kvtserver::SessionServer server("kvt-cat", Usage, options, kvtcat::kLimits);
  // Zero means go on; any other value is the exit status, returned before the feed or a service
  // has started a thread.
  if (const int status = server.Open()) return status;
  // The order of these declarations matters: the CAT server keeps a reference to the feed and each
  // port service one to the CAT server. Destruction runs in reverse, so the users go before what
  // they use.
  kvtclient::ReceiverFeed feed(kvtclient::BridgeFeedOptions(
      server.KvtAddress(), options.kvtPort, kvtcat::kKvtTimeoutMs, kvtcat::kKvtConnectBudgetMs));
  feed.Start();
  kvtcat::CatServer cat(feed, options.readOnly);
  const auto say = [](const std::string& text) {
    std::fprintf(stderr, "kvt-cat: %s\n", text.c_str());
  };
  // Declared ahead of ptyService because its opener writes here at every reopening, on the
  // service's thread.
  std::string device;
  // Both services are built whether or not their option was given; nothing is opened until Start,
  // and Stop on one never started has no thread to join.
  kvtcat::PortService ptyService(
      cat, "the pseudo-terminal " + pty,
      [&](std::string* why) { return kvtcat::OpenPtyChannel(pty, &device, why); }, say);
  kvtcat::PortService serialService(
      cat, "serial port " + serial,
      [&](std::string* why) { return kvtcat::OpenSerialChannel(serial, why); }, say);
  // The services, the pusher and the feed end as they go out of scope.
  const auto fail = [&](const char* option, const std::string& value) {
    std::fprintf(stderr, "kvt-cat: %s %s: %s\n", option, value.c_str(), error.c_str());
    server.CloseListener();
    return 1;
  };
  if (!pty.empty()) {
    if (!ptyService.Start(&error)) return fail("--pty", pty);
    std::printf("kvt-cat: serial port %s (%s)\n", pty.c_str(), device.c_str());
  }
  if (!serial.empty()) {
    if (!serialService.Start(&error)) return fail("--serial", serial);
    std::printf("kvt-cat: serial port %s at 9600 baud, 8N1, no handshake\n", serial.c_str());
  }
  const bool ended = server.Run([&](platform::SocketHandle client) {
    kvtcat::SocketChannel channel(client);
    cat.Converse(channel, [&] { return server.Stopping(); });
  });
  // The port services stop first: their threads call Converse, which must not be called after
  // cat.Stop.
  ptyService.Stop();
  serialService.Stop();
  // The pusher and the feed are stopped here only if Run returned true, the pusher before the feed
  // it draws on. Finish is told the result either way and gives the exit status.
  if (ended) {
    cat.Stop();
    feed.Stop();
  }
  return server.Finish(ended);
}
