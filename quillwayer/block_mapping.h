// Creation and release of the plug-in's shared block.
#pragma once

#include <cstddef>
#include <string>

#include "quillwayer/block_name.h"
#include "quillwayer/shared_block.h"

namespace quillwayer {

// Names the block from the product name already in the state's `mappingName` and `modelText`, sets
// the family, and creates (or opens an existing one of ours) mapping of `size` bytes; an existing
// object that is not ours is left alone, with a line on standard error. Returns the view, or null
// when there is none; then no handle is kept. The caller zeroes the block.
SharedBlock* CreateSharedBlock(const std::string& modelText, size_t size);

// Before the block is touched: an object that someone shrank is grown back (its lost bytes read 0),
// since touching a page past its end would end the whole process. When it cannot be, the block is
// given up as a failed creation is, and the plug-in runs on without one. Only with a block.
bool KeepSharedBlockWhole();

// Unmaps the view, closes the handle and removes the name, so that no stale block is left behind;
// outside programs that still have it mapped keep their view. Nothing when there is no block.
void CloseSharedBlock();

}  // namespace quillwayer
