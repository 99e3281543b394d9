#include "kvtbridge/receiver_info_copy.h"

#include <atomic>
#include <cstring>
#include <new>

#include "kvtbridge/socket.h"
#include "platform/race_annotations.h"
#include "xrs/xrs_contract.h"

namespace kvtbridge {
namespace {
std::atomic<const uint8_t*> g_processReceiverInfo{nullptr};

// Copies a later start has replaced. A session may still be reading one, so none is ever freed;
// they stay listed here rather than dropped. Only the server's thread adds to the list.
struct RetiredCopy {
  const uint8_t* copy;
  RetiredCopy* previous;
};
RetiredCopy* g_retiredCopies = nullptr;

void Retire(const uint8_t* copy) {
  RetiredCopy* entry = new (std::nothrow) RetiredCopy{copy, g_retiredCopies};
  if (entry != nullptr) g_retiredCopies = entry;
}

// The copies live as long as the library: a server that unloads it and loads it again must not
// lose one per cycle. They go when it is unloaded (or the process ends) with no socket of ours
// left, so no session can still read one. After xrsPluginDone that always holds; the test stays
// for a process that ends without it, whose exit runs this beside sessions still reading.
struct CopiesOwner {
  CopiesOwner() = default;
  CopiesOwner(const CopiesOwner&) = delete;
  CopiesOwner& operator=(const CopiesOwner&) = delete;
  ~CopiesOwner() {
    if (SocketCount() != 0) return;
    delete[] g_processReceiverInfo.exchange(nullptr);
    while (g_retiredCopies != nullptr) {
      RetiredCopy* entry = g_retiredCopies;
      g_retiredCopies = entry->previous;
      delete[] entry->copy;
      delete entry;
    }
  }
};
CopiesOwner g_copiesOwner;
}  // namespace

const uint8_t* ProcessReceiverInfo() {
  const uint8_t* copy = g_processReceiverInfo.load();
  platform::AnnotateReceive(&g_processReceiverInfo);
  return copy;
}

// The copy is complete before the store: a session that loads the pointer reads a whole record.
void SetProcessReceiverInfo(const uint8_t* copy) {
  platform::AnnotatePublish(&g_processReceiverInfo);
  const uint8_t* replaced = g_processReceiverInfo.exchange(copy);
  if (replaced != nullptr) Retire(replaced);
}

uint8_t* CopyReceiverInfo(const void* source) {
  if (source == nullptr) return nullptr;
  const xrs::Word size = xrs::ReadWord(source, xrs::receiver_info::kSize);
  // The pointer fields reach to offset 388; a shorter block cannot be relocated without reading
  // and writing past its end.
  if (size < xrs::receiver_info::kMinimumRelocatableSize) return nullptr;
  uint8_t* copy = new (std::nothrow) uint8_t[size]();
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, source, size);
  const xrs::Word distance = xrs::PointerWord(copy) - xrs::PointerWord(source);
  for (size_t offset : xrs::receiver_info::kPointerFields) {
    const xrs::Word field = xrs::ReadWord(copy, offset);
    if (field != 0) xrs::WriteWord(copy, offset, field + distance);
  }
  return copy;
}

const uint8_t* PointedRecord(const uint8_t* info, size_t fieldOffset, size_t bytes) {
  if (info == nullptr) return nullptr;
  const xrs::Word field = xrs::ReadWord(info, fieldOffset);
  const xrs::Word size = xrs::ReadWord(info, xrs::receiver_info::kSize);
  const xrs::Word start = xrs::PointerWord(info);
  // A server that breaks the contract with a pointer outside its block must not make us read
  // outside the copy.
  if (field == 0 || field < start || field - start > size || size - (field - start) < bytes) {
    return nullptr;
  }
  return xrs::WordPointer<const uint8_t>(field);
}

std::string ReceiverInfoText(const uint8_t* info, size_t offset) {
  if (info == nullptr) return std::string();
  const xrs::Word size = xrs::ReadWord(info, xrs::receiver_info::kSize);
  if (offset >= size) return std::string();
  const char* text = reinterpret_cast<const char*>(info + offset);
  const void* zero = std::memchr(text, 0, size - offset);
  return std::string(text, zero != nullptr ? static_cast<const char*>(zero) - text : size - offset);
}

}  // namespace kvtbridge
