// The notification-area icon of a program that lives there (win32/tray.cpp; posix/tray.cpp says
// there is none): kvt-hub on Windows.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// True where a program can live as an icon in the notification area (Windows). Elsewhere kvt-hub
// runs in the foreground, and none of the calls below is made.
bool TraySupported();

// One instance per user: true when this process is the first of `name` for its user; false when
// one already runs, which has then been asked to bring its status window forward (a named mutex of
// the user's session, and a message to the first instance's hidden window).
bool ClaimSingleInstance(const std::string& name);

enum class TrayLook { Well, Warning, Error };

// The program's own icons for each look, by their resource ids (the program's .rc); 0 for the
// system's stock one (information, warning, error). The status window shows the same look.
struct TrayIcons {
  int well = 0;
  int warning = 0;
  int error = 0;
};

// An item of the icon's menu: id 0 is a separator.
struct TrayMenuItem {
  int id;
  std::string text;
  bool checked;
};

// A part of the status window: a frame titled `title` around its lines (columns lined up with
// spaces: the lines are shown in a fixed-pitch font). The last part takes the height left, and
// shows its end (the log).
struct TrayStatusSection {
  std::string title;
  std::vector<std::string> lines;
  bool operator==(const TrayStatusSection& other) const {
    return title == other.title && lines == other.lines;
  }
};

struct TrayHandlers {
  std::function<std::vector<TrayMenuItem>()> menu;  // asked each time the menu opens
  std::function<void(int id)> chosen;               // an item was chosen
  // Asked every 500 ms on the icon's thread: the icon's look, its tooltip (the system shows 127
  // characters) and the status window's parts while it is open. The window opens sized to show
  // all of them (within the screen), grows when they grow, and cannot be made so small that they
  // are cut off.
  std::function<void(TrayLook* look, std::string* tooltip)> refresh;
  std::function<std::vector<TrayStatusSection>()> status;
  // The user's session ends (logoff, shutdown: WM_ENDSESSION): called on the icon's thread, which
  // the system ends soon after it returns, so it stops everything before it does.
  std::function<void()> sessionEnding;
};

// Shows the icon (titled `title`, also the status window's title) and runs its windows on the
// calling thread until TrayQuit. False when the icon's window cannot be made.
bool RunTray(const std::string& title, const TrayIcons& icons, const TrayHandlers& handlers);
// From a handler: RunTray removes the icon, closes its windows and returns.
void TrayQuit();
// From a handler: the status window opens, or comes forward.
void ShowTrayStatus();
// From a handler: asks the user, in a box titled `title` with OK and Cancel, before something that
// cannot be undone; true for OK. The icon goes on being served meanwhile.
bool AskTray(const std::string& title, const std::string& text);
// A notification balloon by the icon (any thread).
void ShowTrayBalloon(const std::string& title, const std::string& text, bool warning);
// Opens a web address, a folder or a file as the user's desktop does (the default browser, the
// file manager, the program that edits the file's type). False when nothing opened it.
bool OpenWithDesktop(const std::string& target);
// Opens a text file (a log) in the program registered for its type, or in Notepad where none is
// (Wine registers none for .log). False when nothing opened it.
bool OpenTextFile(const std::string& path);

}  // namespace platform
