// kvt-web: the receiver in a browser. A KVTBridge client on one side, one built-in page and its
// live event stream on the other.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "platform/stop_handler.h"
#include "platform/threads.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-common/options.h"
#include "tools/kvt-common/parse.h"
#include "tools/kvt-web/access_policy.h"
#include "tools/kvt-web/web_server.h"

namespace {

constexpr uint32_t kStopGraceMs = 3000;
// A KVTBridge silent for longer counts as gone. Generous: the Windows build's KVTBridge answers
// slowly on a busy machine, and a page that flickers "disconnected" helps nobody. One connection
// attempt, and no second try: the feed tries again by itself.
constexpr uint32_t kKvtTimeoutMs = 3000;

// The starting value of Options::feed; --kvt and --interval then overwrite single fields of it,
// and the timeouts set here stay.
kvtclient::FeedOptions WebFeedOptions() {
  kvtclient::FeedOptions feed;
  feed.client.replyTimeoutMs = kKvtTimeoutMs;
  feed.client.connectAttemptMs = kKvtTimeoutMs;
  feed.historySeconds = kvtweb::kHistorySeconds;
  return feed;
}

// Filled by ParseOptions, except feed.kvtAddress, which main resolves from kvtHost. The two Given
// flags record that an option appeared, which the listen address alone could not tell from its
// default.
struct Options {
  kvtweb::WebOptions web;
  kvtclient::FeedOptions feed = WebFeedOptions();
  kvtweb::AccessPolicy policy;
  std::string kvtHost = "127.0.0.1";
  bool allowGiven = false;
  bool listenGiven = false;
};

// The handler only sets this flag. main polls it and does the stopping on its own thread, so
// nothing that blocks or locks runs inside the handler.
std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

// Only KVTBridge's port is filled in from a constant. The other defaults and ranges are plain
// text, to be changed together with the code that applies them, such as the 10 to 1000 of
// --interval.
void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-web [--port PORT] [--listen ADDRESS] [--allow NETWORK[,NETWORK...]]\n"
      "               [--host-name NAME] [--kvt HOST:PORT] [--interval MS]\n"
      "               [--read-only] [--read-only-from NETWORK[,NETWORK...]]\n"
      "               [--station-log PATH]\n"
      "  --port PORT        HTTP port (default 8073)\n"
      "  --listen ADDRESS   local IPv4 address to listen on (default 127.0.0.1, or every\n"
      "                     address, 0.0.0.0, with --allow)\n"
      "  --allow NETWORK    also admit these peers, e.g. 192.168.1.0/24 or 192.168.1.20\n"
      "                     (repeatable; loopback is always admitted)\n"
      "  --host-name NAME   a name browsers may use for this machine besides its addresses\n"
      "                     and localhost (repeatable)\n"
      "  --kvt HOST:PORT    KVTBridge to follow (default 127.0.0.1:%u)\n"
      "  --interval MS      how often KVTBridge is asked, 10 to 1000 (default 50)\n"
      "  --read-only        every page only watches: no set, no list changed, no scan\n"
      "  --read-only-from NETWORK\n"
      "                     peers in these networks only watch (repeatable)\n"
      "  --station-log PATH the station log of the memories view, the level history and\n"
      "                     the sweeps (default: station.db in the user's data folder)\n"
      "\n"
      "It runs until Ctrl-C, SIGTERM or the close of its console window.\n"
      "exit status: 0 after a stop, 1 when it cannot listen (port in use), 2 for a bad option\n",
      static_cast<unsigned>(kvtbridge::kPort));
}

// main goes on after Serve, exits with 0 after Help and with 2 after Mistake.
enum class Parsed { Serve, Help, Mistake };

// The options in `options`; a mistake's wording in `error`.
Parsed ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  using kvtcommon::OptionValue;
  bool help = false;
  // Always returns false, so that a parser's result followed by || refuse(...) is true on success
  // and otherwise stores the reason and fails the option.
  const auto refuse = [](std::string* why, const char* reason) {
    *why = reason;
    return false;
  };
  // Each rule's function stores its value straight into options and returns false, with a reason
  // in why, when the value is not taken. After a mistake options may thus be partly filled, and
  // main does not use it.
  const std::vector<kvtcommon::OptionRule> table = {
      {"--port", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         return kvtcommon::ParsePort(value, &options->web.port) || refuse(why, "not a port");
       }},
      {"--listen", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         uint32_t address;
         // The parsed number only proves the text valid; the text itself is what is kept.
         if (!allowlist::ParseIPv4(value, &address)) return refuse(why, "not an IPv4 address");
         options->web.listen = value;
         options->listenGiven = true;
         return true;
       }},
      {"--allow", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         std::vector<allowlist::Network> networks;
         // The whole list is parsed before any of it is admitted, so a mistake in the second
         // network does not leave the first one added.
         if (!allowlist::ParseNetworks(value, &networks, why)) return false;
         for (const allowlist::Network& network : networks) options->policy.Allow(network);
         options->allowGiven = true;
         return true;
       }},
      {"--read-only", OptionValue::None,
       [&](const std::string&, std::string*) {
         options->policy.SetReadOnly(true);
         return true;
       }},
      {"--read-only-from", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         std::vector<allowlist::Network> networks;
         if (!allowlist::ParseNetworks(value, &networks, why)) return false;
         // Unlike --allow, this leaves allowGiven alone, so restricting peers does not widen the
         // listening address.
         for (const allowlist::Network& network : networks) options->policy.WatchOnly(network);
         return true;
       }},
      {"--station-log", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         // An empty path would mean the user's default log to AddHistoryRoutes, so an empty value
         // is refused rather than silently read that way.
         if (value.empty()) return refuse(why, "a file name is needed");
         options->web.stationLogPath = value;
         return true;
       }},
      {"--host-name", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         if (value.empty() || value.find_first_of(":/ ") != std::string::npos)
           return refuse(why, "not a host name");
         options->policy.AllowHostName(value);
         return true;
       }},
      {"--kvt", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         return kvtcommon::ParseHostPort(value, &options->kvtHost, &options->feed.kvtPort) ||
                refuse(why, "expected HOST:PORT");
       }},
      {"--interval", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         int64_t ms;
         if (!kvtcommon::ParseDecimal(value, 10, 1000, {false, kvtcommon::Signs::None, 6}, &ms))
           return refuse(why, "10 to 1000 ms");
         options->feed.intervalMs = static_cast<uint32_t>(ms);
         return true;
       }},
  };
  const kvtcommon::OptionsRead read =
      kvtcommon::ReadOptions(kvtcommon::ArgumentsOf(argc, argv), kvtcommon::WithHelp(&help, table));
  // Looked at before the mistake, so a request for help is answered even when read also reports a
  // mistake.
  if (help) return Parsed::Help;
  if (read.mistake != kvtcommon::OptionMistake::None) {
    *error = read.message;
    return Parsed::Mistake;
  }
  // As the other bridges: the peers named are reached on every address.
  if (options->allowGiven && !options->listenGiven) options->web.listen = "0.0.0.0";
  return Parsed::Serve;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  switch (ParseOptions(argc, argv, &options, &error)) {
    case Parsed::Serve: break;
    case Parsed::Help: Usage(stdout); return 0;
    case Parsed::Mistake:
      std::fprintf(stderr, "kvt-web: %s\n", error.c_str());
      Usage(stderr);
      return 2;
  }
  // Comes before ResolveIPv4, since on Windows name lookup fails until the sockets library has
  // been started.
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "kvt-web: the network could not be started\n");
    return 1;
  }
  // Counts as a bad option, hence exit status 2, but without the usage text.
  if (!platform::ResolveIPv4(options.kvtHost, &options.feed.kvtAddress)) {
    std::fprintf(stderr, "kvt-web: cannot resolve %s\n", options.kvtHost.c_str());
    return 2;
  }
  // Set before anything runs: a stop that arrives during the start is kept in g_stop and ends the
  // wait loop at its first test.
  platform::SetStopHandler(OnStop, kStopGraceMs);

  // Must be set before the feed is built from these options. The flush makes the line appear at
  // once when stdout is a file or a pipe, which would otherwise be buffered.
  options.feed.onConnection = [](bool connected) {
    std::printf(connected ? "kvt-web: KVTBridge connected\n" : "kvt-web: KVTBridge lost\n");
    std::fflush(stdout);
  };
  kvtclient::ReceiverFeed feed(options.feed);
  kvtweb::WebServer server(feed, options.policy, options.web);
  // Bound before the feed and the serving thread are started, so a port in use ends the program
  // with nothing to stop or join.
  if (!server.Bind()) {
    std::fprintf(stderr, "kvt-web: cannot listen on %s:%u (in use?)\n", options.web.listen.c_str(),
                 static_cast<unsigned>(options.web.port));
    return 1;
  }
  feed.Start();
  // Serve blocks until the server is stopped, so it gets its own thread and main is left free to
  // watch g_stop.
  std::thread serving([&server] { server.Serve(); });
  std::printf("kvt-web: serving http://%s:%d/, KVTBridge at %s:%u\n", options.web.listen.c_str(),
              server.Port(), options.kvtHost.c_str(), static_cast<unsigned>(options.feed.kvtPort));
  if (options.web.listen != "127.0.0.1" && !options.allowGiven) {
    std::printf("kvt-web: only this machine is admitted; --allow admits other addresses\n");
  }
  std::fflush(stdout);
  while (!g_stop) platform::SleepMs(100);
  // The server goes first because it was built on the feed, which keeps running until the serving
  // thread has ended. The join is required: destroying a std::thread that is still joinable
  // terminates the program.
  server.Stop();
  serving.join();
  feed.Stop();
  std::printf("kvt-web: stopped\n");
  std::fflush(stdout);
  // Called last, once the threads are stopped and the final line is flushed; work added to the
  // shutdown belongs above it.
  platform::StopHandled();
  return 0;
}
