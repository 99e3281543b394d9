/*
 * Keeps the receiver's last known settings and one waiting request per slot, in two arrays of
 * atomics indexed by enum value. Readings arrive through ReadInitialSettings and SetSetting;
 * requests arrive through StorePending and leave through HandOverPendingCommand, which calls the
 * server. Storing a request does not touch the settings, so GetSetting shows a change only after a
 * new reading is stored. No lock ties two values together, so a reader may see one new and another
 * still old.
 */
#include "kvtbridge/receiver_state.h"

#include "kvtbridge/diagnostic_log.h"
#include "kvtbridge/listener_thread.h"
#include "kvtbridge/plugin_instances.h"
#include "xrs/mode_names.h"

namespace kvtbridge {
namespace {

// Rows must stand in the order of Setting, because a row's index is cast to it: row 6 is Volume in
// both.
struct SettingInfo {
  xrs::Word query;         // XRS_QUERY parameter of the initial reading
  xrs::Word notification;  // the notification that updates it
  int32_t atLoad;
};
// In the order a start reads them.
constexpr SettingInfo kSettings[kSettingCount] = {
    {0x0800, xrs::PNR_FREQUENCY, -1}, {0x0900, xrs::PNR_MODE, -1},
    {0x0C01, xrs::PNR_ATTEN, -1},     {xrs::CODE_0B00, xrs::PNR_SLEVELDBM, -1},
    {0x0100, xrs::PN_POWER, -1},      {0x0D00, xrs::PNR_BANDWIDTH, -1},
    {0x0E00, xrs::PNR_VOLUME, -1},    {0x0D03, xrs::PNR_IFSHIFT, 0},
    {0x0E01, xrs::PNR_MUTE, -1},      {0x0D01, xrs::PNR_AGC, -1},
};

// Power starts at -1, so HandleSetCommand refuses SET lines until a reading above 0 is stored.
std::atomic<int32_t> g_receiverState[kSettingCount] = {-1, -1, -1, -1, -1, -1, -1, 0, -1, -1};

// `empty` marks a slot with nothing waiting, so a stored value equal to it counts as no request.
// Volume 0 is a real request, because that slot's mark is 999. Rows follow the order of Slot.
struct SlotInfo {
  int32_t empty;
  xrs::Word request;
};
constexpr SlotInfo kSlots[kSlotCount] = {
    {0, xrs::XRS_SET_FREQUENCY}, {999, xrs::XRS_SET_MODE},         {999, xrs::XRS_SET_VOLUME},
    {999, xrs::XRS_SET_MUTE},    {999999, xrs::XRS_SET_BANDWIDTH}, {999999, xrs::XRS_SET_IFSHIFT},
};
std::atomic<int32_t> g_pending[kSlotCount] = {0, 999, 999, 999, 999999, 999999};

void LogHandOver(LogFile* log, Slot slot, int32_t value) {
  switch (slot) {
    case Slot::Frequency: LogLine(log, "Set Frequency,%d,%d", value, 0); break;
    case Slot::Mode:
      LogLine(log, "Set Mode,%d,%s", value, xrs::ModeNameOrNumber(value).c_str());
      break;
    case Slot::Volume: LogLine(log, "Set Volume,%d,%d", value, 0); break;
    case Slot::Mute: LogLine(log, "Set Mute,%d,%d", value, 0); break;
    case Slot::Bandwidth: LogLine(log, "Set Bandwidth,%d,%d", value, 0); break;
    case Slot::IfShift: LogLine(log, "Set IF Shift,%d,%d", value, 0); break;
  }
}
}  // namespace

int32_t GetSetting(Setting which) { return g_receiverState[static_cast<int>(which)].load(); }
void SetSetting(Setting which, int32_t value) {
  g_receiverState[static_cast<int>(which)].store(value);
}

// When no row matches, `*which` keeps its old value, so callers must test the result first.
bool SettingForNotification(xrs::Word message, Setting* which) {
  for (int i = 0; i < kSettingCount; ++i) {
    if (kSettings[i].notification == message) {
      *which = static_cast<Setting>(i);
      return true;
    }
  }
  return false;
}

void ReadInitialSettings(xrs::ServerCallback callback) {
  for (int i = 0; i < kSettingCount; ++i) {
    const xrs::Word result = callback(0, xrs::XRS_QUERY, kSettings[i].query, 0, nullptr);
    g_receiverState[i].store(static_cast<int32_t>(result));
  }
}

void StorePending(Slot slot, int32_t value) { g_pending[static_cast<int>(slot)].store(value); }
int32_t PendingValue(Slot slot) { return g_pending[static_cast<int>(slot)].load(); }
int32_t EmptyValue(Slot slot) { return kSlots[static_cast<int>(slot)].empty; }

void HandOverPendingCommand(PluginInstance* instance) {
  if (!ListenerRunning()) return;
  RefreshLogTimestamp();
  // Without a callback nothing could be sent; the requests wait for an instance that has one.
  if (instance->serverCallback == nullptr) return;
  for (int i = 0; i < kSlotCount; ++i) {
    if (g_pending[i].load() == kSlots[i].empty) continue;
    // One exchange: a value a session stores meanwhile is either taken now or waits in the slot.
    const int32_t value = g_pending[i].exchange(kSlots[i].empty);
    LogHandOver(instance->debugLog, static_cast<Slot>(i), value);
    instance->serverCallback(InstanceReference(instance), kSlots[i].request,
                             static_cast<xrs::Word>(value), 0, nullptr);
    // With Frequency and Volume both waiting, this call sends the frequency and the next call the
    // volume.
    return;
  }
}

}  // namespace kvtbridge
