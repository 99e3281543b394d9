#include "remote_control/listener_thread.h"

// The TCP listener is not built yet.
namespace kvt {

platform::ThreadHandle StartListener() { return 0; }
void StopListener(platform::ThreadHandle) {}

}  // namespace kvt
