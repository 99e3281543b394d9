// The request and refresh cycles: run on the server's thread at each of its periodic notifications
// (0x0B00, 0x0E09), they carry the outside programs' requests to the receiver and keep the block in
// step with it. Both need a block.
#pragma once

namespace quillwayer {

// Classic receivers (G305, G313, G315): at most one of mode, bandwidth and frequency per cycle, any
// mute request, a refresh on request, and the level at every cycle. Pauses up to 75 ms.
void RunClassicCycle();

// DDC receivers: every pending request at once, then the whole command word is cleared; periodic
// re-reads of mode, bandwidth and frequency. Never pauses.
void RunDdcCycle();

}  // namespace quillwayer
