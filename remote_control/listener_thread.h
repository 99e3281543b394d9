// The listener thread: waits for an instance, listens on TCP port 21685 and starts one session
// thread per connection.
#pragma once

#include "platform/platform.h"

namespace kvt {

// Starts a listener thread; returns its handle (0 when none could be started).
platform::ThreadHandle StartListener();
// Ends the listener with this handle, if it still runs: no connection is accepted afterwards.
void StopListener(platform::ThreadHandle listener);

}  // namespace kvt
