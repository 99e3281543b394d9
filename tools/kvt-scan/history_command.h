// The history's jobs on a command line: --record (the level into the station log), --sweep (the
// range stepped, as rtl_power rows and into the log) and --export (the log's rows as files), and
// the receiver they read over the receiver feed. kvt-scan hands its command line here when it holds
// --record, --sweep or --export.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "tools/kvt-scan/recorder.h"

namespace kvtclient {
class ReceiverFeed;
}

namespace kvthistory {

// Over `feed` (started, outliving this), which polls every `feedIntervalMs`; waits end soon after
// `stop` is set. While it lives the feed polls at its interval.
std::unique_ptr<LevelReceiver> FeedLevelReceiver(kvtclient::ReceiverFeed& feed,
                                                 uint32_t feedIntervalMs,
                                                 const std::atomic<bool>& stop);

// Runs the command `argv` asks for (argv[0] is skipped; `program` names it in what it prints);
// what the process returns. Stops when `stop` is set (the caller's stop handler sets it).
int HistoryCommand(int argc, char** argv, const char* program, const std::atomic<bool>& stop);

}  // namespace kvthistory
