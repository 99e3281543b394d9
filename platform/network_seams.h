// The backends' side of the network test seams in platform/testing.h: the seams' state is kept
// once, in network_common.cpp, and each backend asks it at the points where the system would fail.
#pragma once

#include "platform/testing.h"

namespace platform {

// Whether NetStartup is to fail.
bool NetStartupFailsForTesting();
// Counts one receive or peek for ReceiveCallsForTesting.
void CountReceiveCall();
// Takes one injected Accept failure, when any is left; the backend reports it with its own code.
bool TakeAcceptFault(AcceptFault* fault);

}  // namespace platform
