// The shared block's name and the receiver family, from two texts of the server's ReceiverInfo.
// Outside programs find the block by this name, so the plug-in and quillctl share this one rule.
#pragma once

#include <string>

namespace quillwayer {

struct BlockIdentity {
  std::string name;  // name of the shared mapping
  bool ddc = false;  // DDC request cycle (otherwise the classic one)
};

// `productName` and `modelText` as the plug-in reads them (cut at 32 and 64 characters). Model
// numbers are searched as exact, case-sensitive substrings of `modelText`, G305 first, then G313,
// then G315; everything else is a DDC receiver named after its product.
BlockIdentity NameSharedBlock(const std::string& productName, const std::string& modelText);

}  // namespace quillwayer
