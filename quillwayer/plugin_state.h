// The plug-in's process-wide state. It serves one receiver per process, and the server calls the
// entry points one at a time, so nothing here is locked.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "quillwayer/shared_block.h"
#include "xrs/xrs_contract.h"

namespace quillwayer {

constexpr char kDisplayName[] = "MERVO XRS quillwayer";
constexpr xrs::Word kDisplayNameBytes = sizeof kDisplayName;  // 21, with the terminating zero

struct PluginState {
  char displayName[27] = {};  // filled by xrsPluginInit
  bool started = false;       // set by the first accepted xrsPluginStart, never cleared
  xrs::ServerCallback storedCallback = nullptr;
  xrs::Word hostHandle = 0;
  xrs::Word powerState = 1;  // last PN_POWER value
  SharedBlock* blockView = nullptr;
  platform::SharedMapping mapping;
  std::string blockName;    // name the mapping was created under, removed again at close
  std::string mappingName;  // product name, then the block name; the DDC cycle's model checks
  bool ddcFamily = false;
  bool volumePending = false;                            // DDC cycle
  int16_t cycleCounter = 40;                             // DDC cycle
  uint8_t privateRecord0B01[xrs::kRecord0B01Size] = {};  // DDC cycle
};

PluginState& State();

// Calls the stored callback with the host handle as context; 0 when there is no callback.
xrs::Word CallServer(xrs::Word message, xrs::Word parameter, xrs::Word size = 0,
                     void* data = nullptr);
inline xrs::Word Query(xrs::Word code) { return CallServer(xrs::XRS_QUERY, code); }

}  // namespace quillwayer
