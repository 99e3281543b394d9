// How long xrsPluginDone keeps the server waiting, with a number of clients connected (run on
// demand by scripts/bench-unload, natively and under Wine; never a test). Prints one CSV row per
// client count: clients,rounds,done_ms_median,done_ms_max.
//
// Usage: e2e_unload_bench COUNT...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/process.h"
#include "tests/e2e/unloading_host.h"

int main(int argc, char** argv) {
  using unloading_host::LoadedPlugin;
  constexpr int kRounds = 3;
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e_unload_bench COUNT...\n");
    return 2;
  }
  if (!platform::NetStartup()) return 1;
  testing_support::FakeServer server;
  std::printf("clients,rounds,done_ms_median,done_ms_max\n");
  for (int a = 1; a < argc; ++a) {
    const int clients = std::atoi(argv[a]);
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
      LoadedPlugin plugin(KVTBRIDGE_FILE, server);
      std::string error;
      if (!plugin.LoadAndStart(&error)) {
        std::fprintf(stderr, "e2e_unload_bench: %s\n", error.c_str());
        return 1;
      }
      std::vector<std::unique_ptr<testing_support::TcpClient>> connected;
      for (int i = 0; i < clients; ++i) {
        connected.push_back(unloading_host::Connect());
        // Served, so its session thread runs and waits for the next line.
        if (connected.back()->Ask("GET VERSION").empty()) {
          std::fprintf(stderr, "e2e_unload_bench: client %d not served\n", i);
          return 1;
        }
      }
      plugin.Notify(xrs::PN_CLOSE, 0);
      const auto before = std::chrono::steady_clock::now();
      plugin.Done();
      const auto after = std::chrono::steady_clock::now();
      plugin.Unload();
      times.push_back(std::chrono::duration<double, std::milli>(after - before).count());
      server.ClearCalls();
    }
    std::sort(times.begin(), times.end());
    std::printf("%d,%d,%.1f,%.1f\n", clients, kRounds, times[times.size() / 2], times.back());
    std::fflush(stdout);
  }
  platform::NetCleanup();
  platform::EndProcess(0);
}
