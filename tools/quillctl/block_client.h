// The outside program's side of the shared block's request protocol: write the value, set the bit
// (or the request field), wait for it to return to 0.
#pragma once

#include <cstdint>
#include <string>

#include "quillwayer/shared_block.h"

namespace quillctl {

enum class Outcome { Done, NotCarriedOut };

// Each writes its request and waits up to `timeoutMs` for the plug-in to take it. A request not
// taken in time is withdrawn (its bit cleared, its field reset if it still holds our value), so
// that it cannot be carried out later by surprise.
Outcome RequestWithBit(quillwayer::SharedBlock& block, uint32_t bit, uint32_t timeoutMs);
Outcome RequestFrequency(quillwayer::SharedBlock& block, uint32_t hertz, uint32_t timeoutMs);
Outcome RequestMute(quillwayer::SharedBlock& block, bool mute, uint32_t timeoutMs);
// A refresh needs the whole word to be exactly the refresh value: it is only asked for when no
// other request is pending.
Outcome RequestRefresh(quillwayer::SharedBlock& block, uint32_t timeoutMs);

// A consistent-enough copy: each word read whole.
quillwayer::SharedBlock Snapshot(const quillwayer::SharedBlock& block);
// Every field, named and decoded, one per line.
std::string DescribeBlock(const quillwayer::SharedBlock& block);
std::string DescribeCommandFlags(uint32_t flags);

}  // namespace quillctl
