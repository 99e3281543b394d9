// kvt-follow: keeps the receiver on the transceiver's frequency and mode, read from Hamlib's
// rigctld, from flrig or from a logger's radio broadcast; or the transceiver on the receiver's.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/stop_handler.h"
#include "platform/threads.h"
#include "tools/kvt-client/receiver_claim.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-follow/follow_job.h"
#include "tools/kvt-follow/follow_options.h"
#include "tools/kvt-follow/follower.h"

namespace {

// KVTBridge gets a second to answer and a connection two; a follower that waits longer would only
// fall behind the transceiver.
constexpr uint32_t kKvtTimeoutMs = 1000;
constexpr uint32_t kKvtConnectBudgetMs = 2000;
// 5000 + 3000 = 8000 ms. Built on the longest interval, so that raising that bound raises the
// grace with it.
constexpr uint32_t kStopGraceMs = kvtfollow::kMaxIntervalMs + 3000;

// The handler does no more than set this flag; main polls it and does the joining and closing on
// its own thread.
std::atomic<bool> g_stop{false};
void OnStop() { g_stop = true; }

// Goes to stdout when asked for and to stderr after a mistake. The %u places are filled by
// position (flrig port, UDP port, default, least and greatest interval, KVTBridge's port), so one
// added to the text needs its argument at the same place in the list.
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
      "exit status: 0 after a stop, 1 when it cannot start (UDP port in use, the receiver\n"
      "held by another job), 2 for a bad option\n",
      static_cast<unsigned>(kvtfollow::kDefaultFlrigPort),
      static_cast<unsigned>(kvtfollow::kDefaultUdpPort),
      static_cast<unsigned>(kvtfollow::kDefaultIntervalMs),
      static_cast<unsigned>(kvtfollow::kMinIntervalMs),
      static_cast<unsigned>(kvtfollow::kMaxIntervalMs), static_cast<unsigned>(kvtbridge::kPort));
}

// Also the follower's report function, so it is called from that thread as well as from main's;
// each message is therefore one printf call. The flush brings a line out at once even when stdout
// is a pipe or a file, which would otherwise be buffered.
void Say(const std::string& text) {
  std::printf("kvt-follow: %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

// The order matters: options, network, addresses and source come first, then the claim on the
// receiver, and the threads last. Up to the claim a failure can simply return, as no follower is
// running yet. Exit status 2 stands for something to correct on the command line, 1 for a state of
// the machine or receiver that may pass.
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
  // Resolved once: the claim and the feed both use this address, so they mean the same receiver
  // even if the name later resolves to another.
  uint32_t kvtAddress = 0;
  if (!platform::ResolveIPv4(line.kvtHost, &kvtAddress)) {
    std::fprintf(stderr, "kvt-follow: --kvt: cannot resolve %s\n", line.kvtHost.c_str());
    return 2;
  }
  kvtfollow::OpenFailure failure = kvtfollow::OpenFailure::None;
  std::unique_ptr<kvtfollow::Transceiver> transceiver =
      kvtfollow::OpenTransceiver(line, Say, &error, &failure);
  if (!transceiver) {
    std::fprintf(stderr, "kvt-follow: --%s: %s\n", kvtfollow::SourceName(line.source),
                 error.c_str());
    // A UDP port in use may be free at the next start, hence 1; an address that cannot be used has
    // to be changed, hence 2.
    return failure == kvtfollow::OpenFailure::PortInUse ? 1 : 2;
  }
  // One job steers a receiver at a time: a scan and a follower would undo each other's tuning.
  kvtclient::ReceiverClaim::Outcome outcome;
  std::string holder;
  // Kept in a local declared before the feed and the follower: locals are destroyed in reverse
  // order, so the claim outlasts both, and no other job gets the receiver while this one can still
  // tune it.
  const std::unique_ptr<kvtclient::ReceiverClaim> claim = kvtclient::ReceiverClaim::Take(
      kvtAddress, line.kvtPort, "kvt-follow: following " + kvtfollow::SourceText(line), "",
      &outcome, &holder);
  if (outcome == kvtclient::ReceiverClaim::Outcome::Held) {
    std::fprintf(stderr, "kvt-follow: the receiver at %s is held by %s\n",
                 kvtclient::AddressText(kvtAddress, line.kvtPort).c_str(), holder.c_str());
    return 1;
  }
  // No reason to give up: the text in holder is passed on as a message and the run continues.
  if (outcome == kvtclient::ReceiverClaim::Outcome::Unchecked) Say(holder);
  kvtclient::ReceiverFeed feed(
      kvtclient::BridgeFeedOptions(kvtAddress, line.kvtPort, kKvtTimeoutMs, kKvtConnectBudgetMs));
  // Declared after the feed, which it holds by reference, so that its destructor joins the thread
  // while the feed still exists. The transceiver moves into it; main's pointer is null from here
  // on.
  kvtfollow::Follower follower(feed, std::move(transceiver), kvtfollow::JobOptions(line, Say));
  // Set before the threads start, so that a stop during start-up is noted and the loop below ends
  // at its first test.
  platform::SetStopHandler(OnStop, kStopGraceMs);
  feed.Start();
  // Fails when the chosen direction needs a transceiver that can be led and this one cannot, or
  // when there is no thread to be had; the feed is already running and has to be stopped here.
  if (!follower.Start(&error)) {
    std::fprintf(stderr, "kvt-follow: %s\n", error.c_str());
    feed.Stop();
    return 2;
  }
  Say(kvtfollow::JobText(line, line.kvtHost + ":" + std::to_string(line.kvtPort)));
  while (!g_stop) platform::SleepMs(100);
  // The follower goes first, since its thread still reads and sets the receiver through the feed.
  // Its Stop may also report the source's summary, which thus appears before "stopped".
  follower.Stop();
  feed.Stop();
  Say("stopped");
  platform::StopHandled();
  platform::NetCleanup();
  return 0;
}
