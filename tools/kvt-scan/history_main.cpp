// kvt-history: the level history and the sweeps from a command line (history_command.h).
#include <atomic>

#include "platform/stop_handler.h"
#include "tools/kvt-scan/history_command.h"

namespace {

constexpr uint32_t kStopGraceMs = 3000;
std::atomic<bool> g_stop{false};

void OnStop() { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  platform::SetStopHandler(OnStop, kStopGraceMs);
  const int result = kvthistory::HistoryCommand(argc, argv, "kvt-history", g_stop);
  platform::StopHandled();
  return result;
}
