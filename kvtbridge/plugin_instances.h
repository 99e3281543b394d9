// The plug-in's instances: InstanceList (newest first, one lock around every walk and change) and
// LastHostHandle, the host handle of the most recent start.
#pragma once

#include <cstdint>

#include "kvtbridge/diagnostic_log.h"
#include "xrs/xrs_contract.h"

namespace kvtbridge {

struct PluginInstance {
  PluginInstance* next = nullptr;
  xrs::Word hostHandle = 0;
  xrs::ServerCallback serverCallback = nullptr;
  LogFile* debugLog = nullptr;
};

// The instance reference the server sees: the record's address as a 32-bit word.
inline xrs::Word InstanceReference(const PluginInstance* instance) {
  return xrs::PointerWord(instance);
}

// InstanceList. The record must be complete, `next` aside, before it is linked.
void LinkInstanceAtHead(PluginInstance* instance);
// Removes the record wherever it stands; does not free it.
void UnlinkInstance(PluginInstance* instance);
// First record (from the head) with this host handle, or null. Only the server's thread frees
// records, so the result stays valid on that thread.
PluginInstance* FindInstance(xrs::Word hostHandle);
bool AnyInstanceHasHostHandle(xrs::Word hostHandle);
bool InstanceListEmpty();
// The head of the list, or null; for the server's thread, which alone frees records.
PluginInstance* FirstInstance();

// LastHostHandle: the host handle of the most recent start.
xrs::Word LastHostHandle();
void SetLastHostHandle(xrs::Word hostHandle);

}  // namespace kvtbridge
