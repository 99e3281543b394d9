// The receiver's modes (KVTBridge's names, xrs/mode_names.h) against the mode digits of Kenwood's
// MD and IF commands: 1 LSB, 2 USB, 3 CW, 4 FM, 5 AM, 6 FSK, 7 CW-R, 9 FSK-R. Kenwood has five
// demodulators and the receiver twenty-one, so the table is read differently each way; the guide
// (docs/kvt-cat.md) shows both directions.
#pragma once

#include <string>

namespace kvtcat {

// The Kenwood mode digit for a KVTBridge mode name: its own, or the nearest where Kenwood has none
// (every FM width is FM, every AM variant AM). '2' (USB) for a name the table does not know.
char KenwoodModeFor(const std::string& kvtMode);
// The KVTBridge mode that "SET MODE" is to select for a Kenwood mode digit (CW-R and FSK-R as CW
// and FSK: the receiver has no reversed sideband), or empty for a digit Kenwood does not define.
std::string KvtModeFor(char kenwoodMode);

}  // namespace kvtcat
