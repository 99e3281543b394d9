#include "platform/tray.h"

#include "platform/testing.h"

namespace platform {

// No notification area: kvt-hub runs in the foreground, and makes none of the calls below.
bool TraySupported() { return false; }
bool ClaimSingleInstance(const std::string&) { return true; }
bool RunTray(const std::string&, const TrayIcons&, const TrayHandlers&) { return false; }
void TrayQuit() {}
void ShowTrayStatus() {}
bool AskTray(const std::string&, const std::string&) { return true; }
void ShowTrayBalloon(const std::string&, const std::string&, bool) {}
bool OpenWithDesktop(const std::string&) { return false; }
bool OpenTextFile(const std::string&) { return false; }
std::vector<ShownWindow> VisibleWindows(const std::string&) { return {}; }
std::string ShownTrayStatusText(const std::string&) { return std::string(); }
bool AnswerTrayQuestion(const std::string&, const std::string&, bool, std::string*) {
  return false;
}
bool EndTraySession(const std::string&) { return false; }

}  // namespace platform
