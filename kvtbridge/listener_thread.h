// The listener thread: waits for an instance, listens on TCP port kPort (kvtbridge/protocol.h) and
// starts one session thread per connection.
#pragma once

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

}  // namespace kvtbridge
