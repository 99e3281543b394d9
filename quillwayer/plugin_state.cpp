/*
 * Builds the single state on first use and routes server calls through its stored callback,
 * answering 0 while none is set.
 */
#include "quillwayer/plugin_state.h"

namespace quillwayer {

PluginState& State() {
  static PluginState state;
  return state;
}

xrs::Word CallServer(xrs::Word message, xrs::Word parameter, xrs::Word size, void* data) {
  PluginState& s = State();
  return s.storedCallback != nullptr
             ? s.storedCallback(s.hostHandle, message, parameter, size, data)
             : 0;
}

}  // namespace quillwayer
