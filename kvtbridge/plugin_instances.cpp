/*
 * Keeps the started instances in a singly linked list threaded through their own next fields, with
 * the latest host handle in a separate atomic. The server's thread links a record at start and
 * unlinks it before deleting it, while other threads may query the list under the same mutex.
 */
#include "kvtbridge/plugin_instances.h"

#include <atomic>
#include <mutex>

#include "platform/locks.h"
#include "platform/no_destructor.h"

namespace kvtbridge {
namespace {
// Never destroyed: the listener and sessions check the list until they end, which may be after
// static objects are destroyed at the process's exit.
platform::NoDestructor<platform::Mutex> g_listMutex;
PluginInstance* g_instanceList = nullptr;  // guarded by g_listMutex
// Unlinking does not reset this, so it can hold a handle no longer in the list.
std::atomic<xrs::Word> g_lastHostHandle{0};

}  // namespace

void LinkInstanceAtHead(PluginInstance* instance) {
  std::lock_guard<platform::Mutex> lock(*g_listMutex);
  instance->next = g_instanceList;
  g_instanceList = instance;
}

void UnlinkInstance(PluginInstance* instance) {
  std::lock_guard<platform::Mutex> lock(*g_listMutex);
  // Walking the links rather than the records spares the head a special case: with A before B,
  // removing A writes B into g_instanceList.
  for (PluginInstance** link = &g_instanceList; *link != nullptr; link = &(*link)->next) {
    if (*link == instance) {
      *link = instance->next;
      return;
    }
  }
}

PluginInstance* FindInstance(xrs::Word hostHandle) {
  std::lock_guard<platform::Mutex> lock(*g_listMutex);
  for (PluginInstance* p = g_instanceList; p != nullptr; p = p->next) {
    if (p->hostHandle == hostHandle) return p;
  }
  return nullptr;
}

// Only the null test outlives the lock; the record is not dereferenced here.
bool AnyInstanceHasHostHandle(xrs::Word hostHandle) { return FindInstance(hostHandle) != nullptr; }

bool InstanceListEmpty() {
  std::lock_guard<platform::Mutex> lock(*g_listMutex);
  return g_instanceList == nullptr;
}

PluginInstance* FirstInstance() {
  std::lock_guard<platform::Mutex> lock(*g_listMutex);
  return g_instanceList;
}

xrs::Word LastHostHandle() { return g_lastHostHandle.load(); }
void SetLastHostHandle(xrs::Word hostHandle) { g_lastHostHandle.store(hostHandle); }

}  // namespace kvtbridge
