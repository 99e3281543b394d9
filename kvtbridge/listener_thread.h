// The listener thread: waits for an instance, listens on TCP port kPort (kvtbridge/protocol.h) and
// starts one session thread per connection; for a start whose KVTBridge.ini was refused
// (settings.h) it listens on nothing and says so. A port it cannot bind (another program holds it)
// is tried again in the background until the bind succeeds or the listener is stopped; an accept
// that fails pauses it briefly and accepting goes on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/threads.h"

namespace kvtbridge {

// The listener of the latest start is the only one a PN_CLOSE ends; an older one runs on by itself
// until no instance is left. These three are called on the server's thread.
//
// Starts a listener thread, which becomes the latest; the previous latest one's handle is released.
// Returns the new handle (0 when none could be started), which stays this file's to release.
platform::ThreadHandle StartListener();
// ListenerThreadHandle: the latest listener's handle (0 before any start, or when the latest start
// could start none).
platform::ThreadHandle ListenerThreadHandle();
// Ends the latest listener: closes its listening socket so that its blocked accept fails and it
// leaves through its handler, then waits for it a bounded time. Afterwards no connection is
// accepted and the port is free. A listener that has ended is joined (its handle released).
void StopLatestListener();
// Ends every listener thread of this library, the latest and older ones, wherever each stands
// (accepting, retrying a bind, waiting for an instance), and joins them until `deadline`. True
// when all have ended; one that has not holds its own reference on the library and ends by
// itself. Called on the server's thread by xrsPluginDone.
bool EndAllListeners(std::chrono::steady_clock::time_point deadline);
// xrsPluginDone's end of the plug-in's threads: every listener first, so that no session starts
// after it, then every session (command_session.h), all joined until `deadline`. True when every
// one has ended; LastEndJoinedEveryThread tells the latest call's result (for tests).
bool EndPluginThreads(std::chrono::steady_clock::time_point deadline);
bool LastEndJoinedEveryThread();

// The longest xrsPluginDone keeps the server waiting for the plug-in's threads to end. They end
// within milliseconds of being woken; this bounds a machine so loaded that they are not scheduled.
// One that is still running after it holds its own reference on the library, so unloading stays
// safe.
constexpr std::chrono::milliseconds kEndThreadsWait = std::chrono::seconds(10);
// kEndThreadsWait, or the wait a test has set: tests check that Done joins every thread, which on
// a machine loaded beyond that bound (an emulated one beside other runs) takes longer.
std::chrono::milliseconds EndThreadsWait();
void SetEndThreadsWaitForTesting(std::chrono::milliseconds wait);

// ListenerRunning: whether a listener has got past waiting for an instance, in this process, ever.
// Requests that sessions store are handed to the server only from then on. Set by the listener;
// tests set it to stand in for one.
bool ListenerRunning();
void SetListenerRunning();

// What the listener has to say for the DEBUG log since the last call ("Module,Action,Value": a
// bind that failed and is being retried, the port bound after it, the first accept error of a
// burst and the end of the burst), taken by the server's thread, which writes the logs.
std::vector<std::string> TakeListenerNotices();

}  // namespace kvtbridge
