// ReceiverState (the receiver's last reported settings) and PendingCommands (one-deep request
// slots that the server's thread hands over, one per notification). Every value is one 32-bit
// word, loaded and stored whole; nothing here is locked.
#pragma once

#include <atomic>
#include <cstdint>

#include "xrs/xrs_contract.h"

namespace kvtbridge {

struct PluginInstance;

enum class Setting {
  Frequency,
  Mode,
  Attenuator,
  SMeter,
  Power,
  Bandwidth,
  Volume,
  IfShift,
  Mute,
  Agc
};
constexpr int kSettingCount = 10;

int32_t GetSetting(Setting which);
void SetSetting(Setting which, int32_t value);
// The setting a notification code updates; false for codes that update none.
bool SettingForNotification(xrs::Word message, Setting* which);

// The ten initial queries of a start, in order, each result stored as it arrives.
void ReadInitialSettings(xrs::ServerCallback callback);

enum class Slot { Frequency, Mode, Volume, Mute, Bandwidth, IfShift };
constexpr int kSlotCount = 6;
// Stores a request, replacing any waiting in the slot.
void StorePending(Slot slot, int32_t value);
int32_t PendingValue(Slot slot);
int32_t EmptyValue(Slot slot);

// Hands the first waiting request (in slot order) to the instance's server; at most one per call
// and nothing while the listener has not run.
void HandOverPendingCommand(PluginInstance* instance);

}  // namespace kvtbridge
