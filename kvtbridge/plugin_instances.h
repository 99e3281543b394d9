// The plug-in's instances and what the latest start left behind: InstanceList (newest first, one
// lock around every walk and change), LastHostHandle, ProcessReceiverInfo and ListenerThreadHandle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "kvtbridge/diagnostic_log.h"
#include "platform/platform.h"
#include "xrs/xrs_contract.h"

namespace kvtbridge {

// DisplayName: what the server shows for this plug-in.
constexpr char kDisplayName[] = "KVTBridge for Tessaly";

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

// LastHostHandle: the host handle of the most recent start.
xrs::Word LastHostHandle();
void SetLastHostHandle(xrs::Word hostHandle);

// ProcessReceiverInfo: the copy of the latest start's ReceiverInfo, or null. Never freed, not
// even once a later start replaces it, so a reader may keep using a copy it has read.
const uint8_t* ProcessReceiverInfo();
void SetProcessReceiverInfo(const uint8_t* copy);

// ListenerThreadHandle: the listener started by the latest start (0 before any).
platform::ThreadHandle ListenerThreadHandle();
void SetListenerThreadHandle(platform::ThreadHandle handle);

// Copies a ReceiverInfo block and points its pointer fields into the copy. Returns null for a null
// source, a block too short to hold every pointer field, or when memory runs out.
uint8_t* CopyReceiverInfo(const void* source);

// The `bytes` bytes that the pointer field at `fieldOffset` of a ReceiverInfo copy points to, or
// null when the field is null or does not point to that many bytes inside the copy.
const uint8_t* PointedRecord(const uint8_t* info, size_t fieldOffset, size_t bytes);

// The text at `offset` of a ReceiverInfo copy up to its zero, bounded by the block's end.
std::string ReceiverInfoText(const uint8_t* info, size_t offset);

}  // namespace kvtbridge
