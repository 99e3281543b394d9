// The plug-in's process-wide state. It serves one receiver per process, and the server calls the
// entry points one at a time, so nothing here is locked.
#pragma once

#include <cstdint>
#include <string>

#include "platform/shared_memory.h"
#include "quillwayer/request_checks.h"
#include "quillwayer/shared_block.h"
#include "xrs/xrs_contract.h"

namespace quillwayer {

constexpr char kDisplayName[] = "MERVO XRS quillwayer";
constexpr xrs::Word kDisplayNameBytes = sizeof kDisplayName;  // 21, with the terminating zero
// The display name's buffer has always had room for 26 characters and a zero; the name uses 21.
constexpr size_t kDisplayNameBuffer = 27;
static_assert(kDisplayNameBytes <= kDisplayNameBuffer, "the display name must fit its buffer");
// What xrsPluginInit answers the server (0x21); KVTBridge answers 1. The server may tell the
// plug-ins apart by it, so it stays as it has always been.
constexpr xrs::Word kInitResult = 33;

struct PluginState {
  char displayName[kDisplayNameBuffer] = {};  // filled by xrsPluginInit
  bool started = false;  // set by the first accepted xrsPluginStart, never cleared
  xrs::ServerCallback storedCallback = nullptr;
  xrs::Word hostHandle = 0;
  xrs::Word powerState = 1;  // last PN_POWER value
  SharedBlock* blockView = nullptr;
  platform::SharedMapping mapping;
  std::string blockName;    // name the mapping was created under, removed again at close
  std::string mappingName;  // product name, then the block name; the DDC cycle's model checks
  bool ddcFamily = false;
  ReceiverLimits limits;           // from the ReceiverInfo of the accepted xrsPluginStart
  bool volumePending = false;      // DDC cycle
  int32_t volumeToSend = 0;        // DDC cycle, while volumePending
  uint32_t retriedFrequency = 0;   // DDC cycle: G39 retry
  uint32_t frequencyAttempts = 0;  // sends of retriedFrequency so far
  int16_t cycleCounter = 40;       // DDC cycle
  uint8_t privateRecord0B01[xrs::kRecord0B01Size] = {};  // DDC cycle
};

PluginState& State();

// The receiver takes no set request while the server reports it off.
inline bool ReceiverOn() { return State().powerState != 0; }

// Calls the stored callback with the host handle as context; 0 when there is no callback.
xrs::Word CallServer(xrs::Word message, xrs::Word parameter, xrs::Word size = 0,
                     void* data = nullptr);
inline xrs::Word Query(xrs::Word code) { return CallServer(xrs::XRS_QUERY, code); }

}  // namespace quillwayer
