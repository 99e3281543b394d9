// The four exports the server calls, on its own thread, one call at a time.
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "kvtbridge/command_session.h"
#include "kvtbridge/diagnostic_log.h"
#include "kvtbridge/help_text.h"
#include "kvtbridge/listener_thread.h"
#include "kvtbridge/plugin_instances.h"
#include "kvtbridge/receiver_info_copy.h"
#include "kvtbridge/receiver_state.h"
#include "kvtbridge/settings.h"
#include "platform/threads.h"
#include "xrs/mode_names.h"
#include "xrs/plugin_exports.h"

using xrs::Word;

namespace kvtbridge {
namespace {

// What the server shows for this plug-in.
constexpr char kDisplayName[] = "KVTBridge for Tessaly";
// The server's buffer is taken to hold at least this many bytes; we never write past cbName.
constexpr Word kNameBound = 28;

const char* NotificationLabel(Word message) {
  switch (message) {
    case xrs::PN_POWER: return "PN_POWER";
    case xrs::PNR_FREQUENCY: return "PNR_FREQUENCY";
    case xrs::PNR_SLEVELDBM: return "PNR_SLEVELDBM";
    case xrs::PNR_ATTEN: return "PNR_ATTEN";
    case xrs::PNR_BANDWIDTH: return "PNR_BANDWIDTH";
    case xrs::PNR_AGC: return "PNR_AGC";
    case xrs::PNR_IFSHIFT: return "PNR_IFSHIFT";
    case xrs::PNR_VOLUME: return "PNR_VOLUME";
    case xrs::PNR_MUTE: return "PNR_MUTE";
    default: return nullptr;
  }
}

// Copies the display name like a bounded strncpy, but never writes more than cbName bytes and
// always leaves a terminated text when anything is written.
void CopyDisplayName(char* lpName, Word cbName) {
  if (lpName == nullptr || cbName == 0) return;
  const Word bound = cbName < kNameBound ? cbName : kNameBound;
  std::strncpy(lpName, kDisplayName, bound);
  lpName[bound - 1] = '\0';
}

// A text as the last field of a CSV line: no commas or line breaks of its own.
std::string CsvField(std::string text) {
  for (char& c : text) {
    if (c == ',' || c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

void CloseInstance(PluginInstance* instance, Word parameter) {
  if (instance->serverCallback != nullptr) {
    // The server may treat the block as writable; give it a copy of the name.
    char name[sizeof kDisplayName];
    std::memcpy(name, kDisplayName, sizeof name);
    instance->serverCallback(InstanceReference(instance), xrs::kCloseAcknowledge, 0, sizeof name,
                             name);
  }
  LogLine(instance->debugLog, "xrsPluginNotify,PN_CLOSE,%d", static_cast<int32_t>(parameter));
  LogLine(instance->debugLog, "xrsPluginNotify,Closing the Plugin,0");
  FlushLog(instance->debugLog);
  CloseLog(instance->debugLog);
  instance->debugLog = nullptr;
  StopLatestListener();
  UnlinkInstance(instance);
  delete instance;
}

}  // namespace
}  // namespace kvtbridge

using namespace kvtbridge;

extern "C" XRS_EXPORT Word XRS_STDCALL xrsPluginInit(Word iXRSVer, const char* lpServerId,
                                                     char* lpName, Word cbName) {
  LogFile* log = OpenInitLog();
  LogLineNow(log, "xrsPluginInit,Plugin Init,0");
  LogLineNow(log, "xrsPluginInit,iXRSVer,%x", iXRSVer);
  LogLineNow(log, "xrsPluginInit,lpServerId,%s", lpServerId != nullptr ? lpServerId : "");
  LogLineNow(log, "xrsPluginInit,sizeof(lpName),%d", static_cast<int>(sizeof lpName));
  LogLineNow(log, "xrsPluginInit,cbName,%d", static_cast<int32_t>(cbName));
  LogLineNow(log, "xrsPluginInit,WINVER,%x", 0x500);
  LogLineNow(log, "xrsPluginInit,_WIN32_WINNT,%x", 0x500);
  LogLineNow(log, "xrsPluginInit,_WIN32_IE,%x", 0x500);
  LogLineNow(log, "xrsPluginInit,Copying plugin name to buffer,%s", kDisplayName);
  CopyDisplayName(lpName, cbName);
  LogLineNow(log, "xrsPluginInit,Buffer set to,%s",
             (lpName != nullptr && cbName != 0) ? lpName : "");
  // The INIT log names the settings only when there is a KVTBridge.ini, read or refused.
  const Settings settings = ReadSettingsFile(SettingsFilePath());
  SetCurrentSettings(settings);
  if (!settings.problem.empty()) {
    LogLineNow(log, "xrsPluginInit,Settings Refused,%s",
               CsvField(SettingsFilePath() + " " + settings.problem + "; KVTBridge does not listen")
                   .c_str());
  }
  if (settings.fromFile) {
    LogLineNow(log, "xrsPluginInit,Settings,%s", CsvField(settings.Summary()).c_str());
  }
  FlushLog(log);
  CloseLog(log);
  return 1;
}

extern "C" XRS_EXPORT Word XRS_STDCALL xrsPluginStart(Word hostHandle, const void* receiverInfo,
                                                      xrs::ServerCallback serverCallback,
                                                      Word* filterFlags) {
  PluginInstance* instance = new (std::nothrow) PluginInstance;
  if (instance == nullptr) return 0xFFFFFFFFu;

  // Read again at each start, so that a changed file takes effect at the next start.
  SetCurrentSettings(ReadSettingsFile(SettingsFilePath()));

  const uint8_t* info = CopyReceiverInfo(receiverInfo);
  SetProcessReceiverInfo(info);

  const int32_t logNumber =
      info != nullptr ? static_cast<int32_t>(xrs::ReadWord(info, xrs::receiver_info::kWord160)) : 0;
  LogFile* log = OpenDebugLog(logNumber);
  LogLineNow(log, "xrsPluginStart,Plugin Start,0");
  LogLineNow(log, "xrsPluginStart,Product,%s",
             ReceiverInfoText(info, xrs::receiver_info::kProductName).c_str());

  instance->hostHandle = hostHandle;
  SetLastHostHandle(hostHandle);
  instance->serverCallback = serverCallback;
  instance->debugLog = log;
  LinkInstanceAtHead(instance);
  LogLineNow(log, "xrsPluginStart,New Instance Created,0");

  if (serverCallback != nullptr) ReadInitialSettings(serverCallback);
  LogLineNow(log, "xrsPluginStart,Initial Settings Read From Receiver,0");

  if (filterFlags != nullptr) *filterFlags = xrs::kRemoteControlFilterFlags;
  LogLineNow(log, "xrsPluginStart,Filter Flags Set,0");

  BuildHelpTextOnce();
  LogLineNow(log, "xrsPluginStart,Help/About Messages Created,0");

  ShowAboutBox();
  LogLineNow(log, "xrsPluginStart,License Information Displayed,0");

  const platform::ThreadHandle listener = StartListener();
  LogLineNow(log, "xrsPluginStart,Telnet Sockets Server Started on Background Thread,%d",
             static_cast<int32_t>(listener));
  FlushLog(log);
  return InstanceReference(instance);
}

extern "C" XRS_EXPORT Word XRS_STDCALL xrsPluginNotify(Word hostHandle, Word message,
                                                       Word parameter, Word, Word) {
  PluginInstance* instance = FindInstance(hostHandle);
  if (instance == nullptr) return 0;
  RefreshLogTimestamp();
  const std::vector<std::string> notices = TakeListenerNotices();
  for (const std::string& notice : notices) LogLine(instance->debugLog, "%s", notice.c_str());
  // Rare, and the reason a user looks into the log: on disk at once.
  if (!notices.empty()) FlushLog(instance->debugLog);

  if (message == xrs::PN_CLOSE) {
    CloseInstance(instance, parameter);
    return 0;
  }
  const int32_t value = static_cast<int32_t>(parameter);
  Setting setting;
  if (SettingForNotification(message, &setting)) {
    SetSetting(setting, value);
    if (message == xrs::PNR_MODE) {
      LogLine(instance->debugLog, "xrsPluginNotify,PNR_MODE,%s",
              xrs::ModeNameOrNumber(value).c_str());
    } else {
      LogLine(instance->debugLog, "xrsPluginNotify,%s,%d", NotificationLabel(message), value);
    }
  } else if (message != xrs::CODE_0B00) {  // 0x0B00 comes over and over: no line for it each time
    LogLine(instance->debugLog, "xrsPluginNotify,XRS100.H=%X,%d", message, value);
  }
  HandOverPendingCommand(instance);
  return 0;
}

// The server unloads the library after this call: no thread of ours may run its code then. Every
// listener and session is ended and joined, within EndThreadsWait(); a client sees its connection
// closed. An instance the server did not close is freed too (without its acknowledgement, which
// only PN_CLOSE sends).
extern "C" XRS_EXPORT Word XRS_STDCALL xrsPluginDone() {
  const auto deadline = std::chrono::steady_clock::now() + EndThreadsWait();
  EndPluginThreads(deadline);
  while (PluginInstance* instance = FirstInstance()) {
    UnlinkInstance(instance);
    CloseLog(instance->debugLog);
    delete instance;
  }
  return 0;
}
