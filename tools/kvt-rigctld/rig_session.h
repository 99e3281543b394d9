// One rigctld client on its connection: its lines in order, each answered before the next is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/network.h"
#include "tools/kvt-rigctld/rig_commands.h"
#include "tools/kvt-server/session_server.h"

namespace kvtrigctld {

constexpr uint32_t kKvtTimeoutMs = 1000;  // a KVTBridge silent for longer counts as gone
// A new connection to KVTBridge may take this long, its attempts made again while it lasts: inside
// the 6 s that \dump_state tells Hamlib clients to wait.
constexpr uint32_t kKvtConnectBudgetMs = 4000;
// At most this many clients at once; the next is closed as soon as it is accepted. Real use is a
// handful of Hamlib programs. Each session costs a thread with the platform layer's 256 KiB
// stack and its client's socket (KVTBridge's connection is the feed's, one for all): 256 sessions
// reserve 64 MiB, a thirty-second of the 2 GiB a 32-bit Windows process has, and take a quarter of
// the 1,024 descriptors that a Linux process gets by default, so the bound is reached long before
// the address space or the descriptors run out. Sessions get 3 s to finish after a stop.
constexpr kvtserver::Limits kLimits{256, 0, 3000};

// Serves `client` until it goes, asks to close, a send fails or `stopping` is true when a receive
// returns. Waits in the receive itself, so an idle client costs nothing; its server wakes it for a
// stop. `heard`, when given, is told each line taken (a status shows the latest).
void ServeClient(platform::SocketHandle client, Receiver& receiver, bool readOnly,
                 const std::function<bool()>& stopping,
                 const std::function<void(const std::string& line)>& heard = nullptr);

}  // namespace kvtrigctld
