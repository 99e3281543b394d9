// kvt-follow: keeps the receiver on the transceiver's frequency and mode, read from Hamlib's
// rigctld, from flrig or from a logger's radio broadcast; or the transceiver on the receiver's.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-follow/flrig_link.h"
#include "tools/kvt-follow/follow_options.h"
#include "tools/kvt-follow/follower.h"
#include "tools/kvt-follow/radio_info.h"
#include "tools/kvt-follow/rigctld_link.h"

namespace {

// KVTBridge gets a second to answer and a connection two; a follower that waits longer would only
// fall behind the transceiver.
constexpr uint32_t kKvtTimeoutMs = 1000;
constexpr uint32_t kKvtConnectBudgetMs = 2000;
constexpr uint32_t kStopGraceMs = kvtfollow::kMaxIntervalMs + 3000;

std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kvt-follow (--rigctld HOST:PORT | --flrig [HOST:PORT] | --udp [PORT])\n"
      "                  [--offset HZ] [--no-mode] [--lead | --both] [--interval MS]\n"
      "                  [--kvt HOST:PORT] [--allow NETWORK[,NETWORK...]]\n"
      "The transceiver, from one source:\n"
      "  --rigctld HOST:PORT  Hamlib's rigctld (any of Hamlib's rigs)\n"
      "  --flrig HOST:PORT    flrig's XML-RPC interface (default 127.0.0.1:%u)\n"
      "  --udp PORT           the radio information a logger broadcasts in N1MM Logger+'s\n"
      "                       format (default port %u)\n"
      "Options:\n"
      "  --offset HZ        the receiver goes to the transceiver's frequency plus HZ (a\n"
      "                     converter or transverter; may be negative)\n"
      "  --no-mode          follow the frequency only\n"
      "  --lead             the other way round: the transceiver follows the receiver\n"
      "                     (rigctld and flrig)\n"
      "  --both             both ways; a change made by one side is passed to the other\n"
      "                     and never sent back\n"
      "  --interval MS      how often the transceiver is asked (default %u, %u to %u)\n"
      "  --kvt HOST:PORT    KVTBridge to steer (default 127.0.0.1:%u)\n"
      "  --allow NETWORK    --udp: take packets only from these senders, e.g.\n"
      "                     192.168.1.0/24 or 192.168.1.20; repeatable (default: this\n"
      "                     computer only)\n"
      "\n"
      "It runs until Ctrl-C, SIGTERM or the close of its console window.\n"
      "exit status: 0 after a stop, 1 when it cannot start (UDP port in use), 2 for a bad\n"
      "option\n",
      static_cast<unsigned>(kvtfollow::kDefaultFlrigPort),
      static_cast<unsigned>(kvtfollow::kDefaultUdpPort),
      static_cast<unsigned>(kvtfollow::kDefaultIntervalMs),
      static_cast<unsigned>(kvtfollow::kMinIntervalMs),
      static_cast<unsigned>(kvtfollow::kMaxIntervalMs), static_cast<unsigned>(kvtbridge::kPort));
}

void Say(const std::string& text) {
  std::printf("kvt-follow: %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kvtfollow::CommandLine line;
  std::string error;
  if (!kvtfollow::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &line,
                                   &error)) {
    std::fprintf(stderr, "kvt-follow: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  if (line.help) {
    Usage(stdout);
    return 0;
  }
  if (!platform::NetStartup()) {
    std::fprintf(stderr, "kvt-follow: the network could not be started\n");
    return 1;
  }
  uint32_t kvtAddress = 0, rigAddress = 0;
  if (!platform::ResolveIPv4(line.kvtHost, &kvtAddress)) {
    std::fprintf(stderr, "kvt-follow: --kvt: cannot resolve %s\n", line.kvtHost.c_str());
    return 2;
  }
  std::unique_ptr<kvtfollow::Transceiver> transceiver;
  switch (line.source) {
    case kvtfollow::SourceKind::Rigctld:
      if (!platform::ResolveIPv4(line.host, &rigAddress)) {
        std::fprintf(stderr, "kvt-follow: --rigctld: cannot resolve %s\n", line.host.c_str());
        return 2;
      }
      transceiver.reset(new kvtfollow::RigctldLink(line.host, rigAddress, line.port));
      break;
    case kvtfollow::SourceKind::Flrig:
      transceiver.reset(new kvtfollow::FlrigLink(line.host, line.port));
      break;
    case kvtfollow::SourceKind::Udp: {
      std::unique_ptr<kvtfollow::RadioInfoSource> udp(
          new kvtfollow::RadioInfoSource(line.port, line.allow, Say));
      if (!udp->Open(&error)) {
        std::fprintf(stderr, "kvt-follow: --udp: %s\n", error.c_str());
        return 1;
      }
      transceiver = std::move(udp);
      break;
    }
    case kvtfollow::SourceKind::None: return 2;
  }
  const std::string name = transceiver->Name();
  kvtclient::ReceiverFeed feed(
      kvtclient::BridgeFeedOptions(kvtAddress, line.kvtPort, kKvtTimeoutMs, kKvtConnectBudgetMs));
  kvtfollow::FollowerOptions options;
  options.direction = line.direction;
  options.offsetHz = line.offsetHz;
  options.mode = line.mode;
  options.intervalMs = line.intervalMs;
  options.report = Say;
  kvtfollow::Follower follower(feed, std::move(transceiver), options);
  platform::SetStopHandler(OnStop, kStopGraceMs);
  feed.Start();
  if (!follower.Start(&error)) {
    std::fprintf(stderr, "kvt-follow: %s\n", error.c_str());
    feed.Stop();
    return 2;
  }
  const char* how = line.direction == kvtfollow::Direction::Follow ? "the receiver follows "
                    : line.direction == kvtfollow::Direction::Lead ? "the receiver leads "
                                                                   : "the receiver and ";
  Say(std::string(how) + name +
      (line.direction == kvtfollow::Direction::Both ? " follow each other" : "") +
      ", KVTBridge at " + line.kvtHost + ":" + std::to_string(line.kvtPort) +
      (line.offsetHz != 0 ? "; offset " + std::to_string(line.offsetHz) + " Hz" : "") +
      (line.mode ? "" : "; frequency only"));
  while (!g_stop) platform::SleepMs(100);
  follower.Stop();
  feed.Stop();
  Say("stopped");
  platform::StopHandled();
  platform::NetCleanup();
  return 0;
}
