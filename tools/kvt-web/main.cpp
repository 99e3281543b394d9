// kvt-web: the receiver in a browser. A KVTBridge client on one side, one built-in page and its
// live event stream on the other.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "platform/stop_handler.h"
#include "platform/threads.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-web/access_policy.h"
#include "tools/kvt-web/web_server.h"

namespace {

constexpr uint32_t kStopGraceMs = 3000;
// A KVTBridge silent for longer counts as gone. Generous: the Windows build's KVTBridge answers
// slowly on a busy machine, and a page that flickers "disconnected" helps nobody. One connection
// attempt, and no second try: the feed tries again by itself.
constexpr uint32_t kKvtTimeoutMs = 3000;

kvtclient::FeedOptions WebFeedOptions() {
  kvtclient::FeedOptions feed;
  feed.client.replyTimeoutMs = kKvtTimeoutMs;
  feed.client.connectAttemptMs = kKvtTimeoutMs;
  feed.historySeconds = kvtweb::kHistorySeconds;
  return feed;
}

struct Options {
  kvtweb::WebOptions web;
  kvtclient::FeedOptions feed = WebFeedOptions();
  kvtweb::AccessPolicy policy;
  std::string kvtHost = "127.0.0.1";
  bool allowGiven = false;
  bool listenGiven = false;
};

std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-web [--port PORT] [--listen ADDRESS] [--allow NETWORK[,NETWORK...]]\n"
      "               [--host-name NAME] [--kvt HOST:PORT] [--interval MS] [--log FILE]\n"
      "  --port PORT        HTTP port (default 8073)\n"
      "  --listen ADDRESS   local IPv4 address to listen on (default 127.0.0.1, or every\n"
      "                     address, 0.0.0.0, with --allow)\n"
      "  --allow NETWORK    also admit these peers, e.g. 192.168.1.0/24 or 192.168.1.20\n"
      "                     (repeatable; loopback is always admitted)\n"
      "  --host-name NAME   a name browsers may use for this machine besides its addresses\n"
      "                     and localhost (repeatable)\n"
      "  --kvt HOST:PORT    KVTBridge to follow (default 127.0.0.1:%u)\n"
      "  --interval MS      how often KVTBridge is asked, 10 to 1000 (default 50)\n"
      "  --log FILE         the station log the history and sweeps are read from\n"
      "                     (default: the user's own)\n"
      "\n"
      "It runs until Ctrl-C, SIGTERM or the close of its console window.\n"
      "exit status: 0 after a stop, 1 when it cannot listen (port in use), 2 for a bad option\n",
      static_cast<unsigned>(kvtbridge::kPort));
}

bool ParseNumber(const std::string& text, long minimum, long maximum, long* value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::strtol(text.c_str(), nullptr, 10);
  return *value >= minimum && *value <= maximum;
}

// Names the option at fault on standard error and returns false.
bool Bad(const std::string& option, const std::string& value, const char* why) {
  std::fprintf(stderr, "kvt-web: %s %s: %s\n", option.c_str(), value.c_str(), why);
  return false;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      Usage(stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) return Bad(option, "", "unknown option or missing value");
    const std::string value = argv[++i];
    long number;
    if (option == "--port") {
      if (!ParseNumber(value, 1, 65535, &number)) return Bad(option, value, "not a port");
      options->web.port = static_cast<uint16_t>(number);
    } else if (option == "--listen") {
      uint32_t address;
      if (!allowlist::ParseIPv4(value, &address)) return Bad(option, value, "not an IPv4 address");
      options->web.listen = value;
      options->listenGiven = true;
    } else if (option == "--allow") {
      std::vector<allowlist::Network> networks;
      std::string why;
      if (!allowlist::ParseNetworks(value, &networks, &why)) return Bad(option, value, why.c_str());
      for (const allowlist::Network& network : networks) options->policy.Allow(network);
      options->allowGiven = true;
    } else if (option == "--host-name") {
      if (value.empty() || value.find_first_of(":/ ") != std::string::npos)
        return Bad(option, value, "not a host name");
      options->policy.AllowHostName(value);
    } else if (option == "--kvt") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 ||
          !ParseNumber(value.substr(colon + 1), 1, 65535, &number))
        return Bad(option, value, "expected HOST:PORT");
      options->kvtHost = value.substr(0, colon);
      options->feed.kvtPort = static_cast<uint16_t>(number);
    } else if (option == "--interval") {
      if (!ParseNumber(value, 10, 1000, &number)) return Bad(option, value, "10 to 1000 ms");
      options->feed.intervalMs = static_cast<uint32_t>(number);
    } else if (option == "--log") {
      options->web.stationLogPath = value;
    } else {
      return Bad(option, value, "unknown option");
    }
  }
  // As the other bridges: the peers named are reached on every address.
  if (options->allowGiven && !options->listenGiven) options->web.listen = "0.0.0.0";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "kvt-web: the network could not be started\n");
    return 1;
  }
  if (!platform::ResolveIPv4(options.kvtHost, &options.feed.kvtAddress)) {
    std::fprintf(stderr, "kvt-web: cannot resolve %s\n", options.kvtHost.c_str());
    return 2;
  }
  platform::SetStopHandler(OnStop, kStopGraceMs);

  options.feed.onConnection = [](bool connected) {
    std::printf(connected ? "kvt-web: KVTBridge connected\n" : "kvt-web: KVTBridge lost\n");
    std::fflush(stdout);
  };
  kvtclient::ReceiverFeed feed(options.feed);
  kvtweb::WebServer server(feed, options.policy, options.web);
  if (!server.Bind()) {
    std::fprintf(stderr, "kvt-web: cannot listen on %s:%u (in use?)\n", options.web.listen.c_str(),
                 static_cast<unsigned>(options.web.port));
    return 1;
  }
  feed.Start();
  std::thread serving([&server] { server.Serve(); });
  std::printf("kvt-web: serving http://%s:%d/, KVTBridge at %s:%u\n", options.web.listen.c_str(),
              server.Port(), options.kvtHost.c_str(), static_cast<unsigned>(options.feed.kvtPort));
  if (options.web.listen != "127.0.0.1" && !options.allowGiven) {
    std::printf("kvt-web: only this machine is admitted; --allow admits other addresses\n");
  }
  std::fflush(stdout);
  while (!g_stop) platform::SleepMs(100);
  server.Stop();
  serving.join();
  feed.Stop();
  std::printf("kvt-web: stopped\n");
  std::fflush(stdout);
  platform::StopHandled();
  return 0;
}
