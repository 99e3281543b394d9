// ReceiverInfo as KVTBridge keeps it: a copy of the block each start is given, with its pointer
// fields pointing into the copy, and bounded reads of the records and texts it points to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtbridge {

// ProcessReceiverInfo: the copy of the latest start's ReceiverInfo, or null. Never freed, not
// even once a later start replaces it, so a reader may keep using a copy it has read.
const uint8_t* ProcessReceiverInfo();
void SetProcessReceiverInfo(const uint8_t* copy);

// Copies a ReceiverInfo block and points its pointer fields into the copy. Returns null for a null
// source, a block too short to hold every pointer field, or when memory runs out.
uint8_t* CopyReceiverInfo(const void* source);

// The `bytes` bytes that the pointer field at `fieldOffset` of a ReceiverInfo copy points to, or
// null when the field is null or does not point to that many bytes inside the copy.
const uint8_t* PointedRecord(const uint8_t* info, size_t fieldOffset, size_t bytes);

// The text at `offset` of a ReceiverInfo copy up to its zero, bounded by the block's end.
std::string ReceiverInfoText(const uint8_t* info, size_t offset);

}  // namespace kvtbridge
