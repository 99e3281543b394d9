// The listener thread: waits for an instance, listens on TCP port kPort (kvtbridge/protocol.h) and
// starts one session thread per connection. A port it cannot bind (another program holds it) is
// tried again in the background until the bind succeeds or the listener is stopped; an accept that
// fails pauses it briefly and accepting goes on.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvtbridge {

constexpr int kListenBacklog = 5;

// Starts a listener thread; returns its handle (0 when none could be started). The handle stays
// the caller's to release.
platform::ThreadHandle StartListener();
// Ends the listener that the latest StartListener started, when `listener` is its handle: closes
// its listening socket so that its blocked accept fails and it leaves through its handler, then
// waits for it a bounded time. Afterwards no connection is accepted and the port is free. A
// listener that has already ended, or any other handle, is left alone. Does not release `listener`.
void StopListener(platform::ThreadHandle listener);

// What the listener has to say for the DEBUG log since the last call ("Module,Action,Value": a
// bind that failed and is being retried, the port bound after it, the first accept error of a
// burst and the end of the burst), taken by the server's thread, which writes the logs.
std::vector<std::string> TakeListenerNotices();

}  // namespace kvtbridge
