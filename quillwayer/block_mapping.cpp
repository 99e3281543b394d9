#include "quillwayer/block_mapping.h"

#include <cstdio>

#include "platform/shared_memory.h"
#include "quillwayer/plugin_state.h"

namespace quillwayer {

SharedBlock* CreateSharedBlock(const std::string& modelText, size_t size) {
  PluginState& s = State();
  BlockIdentity identity = NameSharedBlock(s.mappingName, modelText);
  s.mappingName = identity.name;
  s.ddcFamily = identity.ddc;
  // A view of fewer than `size` bytes is refused by the platform layer, and a mapping whose view
  // fails is closed there at once.
  s.mapping = platform::CreateOrOpenSharedMapping(s.mappingName, size);
  if (s.mapping.view == nullptr) {
    // The plug-in has no log of its own; the server's error output is where an operator looks.
    if (!s.mapping.refusal.empty()) {
      std::fprintf(stderr,
                   "MERVO-XRS-quillwayer: shared block \"%s\" %s; running without a block\n",
                   s.mappingName.c_str(), s.mapping.refusal.c_str());
    }
    return nullptr;
  }
  s.blockName = s.mappingName;
  return static_cast<SharedBlock*>(s.mapping.view);
}

bool KeepSharedBlockWhole() {
  PluginState& s = State();
  if (platform::KeepSharedMappingWhole(s.mapping)) return true;
  std::fprintf(stderr,
               "MERVO-XRS-quillwayer: shared block \"%s\" was shrunk and cannot be grown back; "
               "running without a block\n",
               s.blockName.c_str());
  CloseSharedBlock();
  return false;
}

void CloseSharedBlock() {
  PluginState& s = State();
  if (s.blockView == nullptr) return;
  platform::CloseSharedMapping(s.mapping);
  platform::RemoveSharedMappingName(s.blockName);
  s.blockView = nullptr;
}

}  // namespace quillwayer
