#include "quillwayer/block_mapping.h"

#include "platform/platform.h"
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
  if (s.mapping.view == nullptr) return nullptr;
  s.blockName = s.mappingName;
  return static_cast<SharedBlock*>(s.mapping.view);
}

void CloseSharedBlock() {
  PluginState& s = State();
  if (s.blockView == nullptr) return;
  platform::CloseSharedMapping(s.mapping);
  platform::RemoveSharedMappingName(s.blockName);
  s.blockView = nullptr;
}

}  // namespace quillwayer
