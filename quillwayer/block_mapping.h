// Creation and release of the plug-in's shared block.
#pragma once

#include <cstddef>
#include <string>

#include "quillwayer/block_name.h"
#include "quillwayer/shared_block.h"

namespace quillwayer {

// Names the block from the product name already in the state's `mappingName` and `modelText`, sets
// the family, and creates (or opens an existing) mapping of `size` bytes. Returns the view, or null
// when there is none; then no handle is kept. The caller zeroes the block.
SharedBlock* CreateSharedBlock(const std::string& modelText, size_t size);

// Unmaps the view, closes the handle and removes the name, so that no stale block is left behind;
// outside programs that still have it mapped keep their view. Nothing when there is no block.
void CloseSharedBlock();

}  // namespace quillwayer
