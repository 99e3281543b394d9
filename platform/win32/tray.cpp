#include "platform/tray.h"

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/testing.h"

namespace platform {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kBalloonMessage = WM_APP + 2;
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 500;
constexpr UINT kIconId = 1;
// The status window's parts: part i is frame kStatusPart + 2i with its text kStatusPart + 2i + 1.
constexpr int kStatusPart = 100;
constexpr int kMargin = 8;         // pixels around and between the frames
constexpr int kLogLinesShown = 8;  // the log's least height, in lines
constexpr size_t kBalloonsQueued = 8;
// How long a balloon is left to be read before the next one replaces it, unless the system says
// it has gone: the shortest time Windows shows one.
constexpr ULONGLONG kBalloonShownMs = 10000;
const wchar_t kHiddenClass[] = L"XrsKvtHubHidden";
const wchar_t kStatusClass[] = L"XrsKvtHubStatus";
// The message a second start sends the running instance: show the status window.
const wchar_t kShowStatusMessage[] = L"XrsKvtHubShowStatus";

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

std::string Narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return std::string();
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], length, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(length - 1));
  return narrow;
}

// Copies `text` into a fixed field of NOTIFYICONDATAW, cut to fit with its terminator.
template <size_t N>
void CopyField(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = Wide(text);
  const size_t length = wide.size() < N - 1 ? wide.size() : N - 1;
  wide.copy(field, length);
  field[length] = L'\0';
}

struct Balloon {
  std::string title, text;
  bool warning;
};

struct Tray {
  TrayHandlers handlers;
  // Each look's icon, at the notification area's size and at the windows' large size.
  HICON small[3] = {};
  HICON large[3] = {};
  std::wstring title;
  HWND hidden = nullptr;
  HWND status = nullptr;
  std::vector<HWND> frames, texts;  // the status window's parts
  HFONT fixedFont = nullptr, titleFont = nullptr;
  int lineHeight = 16, titleHeight = 16;
  SIZE fits{0, 0};  // the client area that shows every part whole
  UINT taskbarCreated = 0;
  UINT showStatus = 0;
  TrayLook look = TrayLook::Well;
  std::string tooltip;
  std::vector<TrayStatusSection> shown;
  // The balloons asked for and not yet handed to the system, oldest first: two asked for at once
  // (two bridges that cannot start) are both shown. A slim lock, as the plug-ins' thread flavour
  // has no std::mutex.
  SRWLOCK balloonLock = SRWLOCK_INIT;
  std::deque<Balloon> balloons;
  ULONGLONG balloonShownAt = 0;  // when the last one was handed to the system; 0: none is shown
};

Tray* g_tray = nullptr;  // the one tray, on RunTray's thread
HANDLE g_instanceMutex = nullptr;

// A system icon or cursor by its ANSI id (IDI_..., IDC_...) for the wide functions.
LPCWSTR SystemResource(LPCSTR id) {
  return MAKEINTRESOURCEW(LOWORD(reinterpret_cast<ULONG_PTR>(id)));
}

LPCWSTR StockIcon(TrayLook look) {
  switch (look) {
    case TrayLook::Well: return SystemResource(IDI_INFORMATION);
    case TrayLook::Warning: return SystemResource(IDI_WARNING);
    case TrayLook::Error: return SystemResource(IDI_ERROR);
  }
  return SystemResource(IDI_APPLICATION);
}

// The program's icon `id` at `size` pixels (the nearest the resource holds, scaled), or the
// system's stock icon for the look when there is none.
HICON LoadLookIcon(int id, TrayLook look, int size) {
  HICON icon = nullptr;
  if (id != 0) {
    icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR | LR_SHARED));
  }
  return icon != nullptr ? icon : LoadIconW(nullptr, StockIcon(look));
}

void LoadIcons(const TrayIcons& icons) {
  const int ids[3] = {icons.well, icons.warning, icons.error};
  const TrayLook looks[3] = {TrayLook::Well, TrayLook::Warning, TrayLook::Error};
  for (int i = 0; i < 3; ++i) {
    g_tray->small[i] = LoadLookIcon(ids[i], looks[i], GetSystemMetrics(SM_CXSMICON));
    g_tray->large[i] = LoadLookIcon(ids[i], looks[i], GetSystemMetrics(SM_CXICON));
  }
}

HICON SmallIcon(TrayLook look) { return g_tray->small[static_cast<int>(look)]; }

// The status window shows the icon's look in its title bar and the taskbar.
void SetStatusIcon() {
  if (g_tray->status == nullptr) return;
  const int look = static_cast<int>(g_tray->look);
  SendMessageW(g_tray->status, WM_SETICON, ICON_SMALL,
               reinterpret_cast<LPARAM>(g_tray->small[look]));
  SendMessageW(g_tray->status, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(g_tray->large[look]));
}

NOTIFYICONDATAW IconData() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = g_tray->hidden;
  data.uID = kIconId;
  return data;
}

void AddIcon() {
  NOTIFYICONDATAW data = IconData();
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = SmallIcon(g_tray->look);
  CopyField(data.szTip, g_tray->tooltip);
  Shell_NotifyIconW(NIM_ADD, &data);
}

std::wstring Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\r\n") + lines[i];
  return Wide(text);
}

int TextWidth(HDC dc, HFONT font, const std::string& line) {
  const std::wstring wide = Wide(line);
  SelectObject(dc, font);
  SIZE size{0, 0};
  GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
  return size.cx;
}

// The height of part `i`'s text: its lines, the last part (the log) at least kLogLinesShown.
int PartLines(const std::vector<TrayStatusSection>& parts, size_t i) {
  const int lines = static_cast<int>(parts[i].lines.empty() ? 1 : parts[i].lines.size());
  return i + 1 == parts.size() && lines < kLogLinesShown ? kLogLinesShown : lines;
}

// What every part needs, in client pixels.
SIZE Needed(const std::vector<TrayStatusSection>& parts) {
  HDC dc = GetDC(g_tray->status);
  int width = 0, height = kMargin;
  for (size_t i = 0; i < parts.size(); ++i) {
    width = std::max(width, TextWidth(dc, g_tray->titleFont, parts[i].title) + 2 * kMargin);
    for (const std::string& line : parts[i].lines)
      width = std::max(width, TextWidth(dc, g_tray->fixedFont, line));
    height += g_tray->titleHeight + PartLines(parts, i) * g_tray->lineHeight + kMargin + kMargin;
  }
  ReleaseDC(g_tray->status, dc);
  // The frames' insides, a vertical scroll bar's room, and the margins.
  return SIZE{width + 4 * kMargin + GetSystemMetrics(SM_CXVSCROLL), height};
}

// Places the parts in the client area: each frame as tall as its lines, the last one down to the
// bottom.
void LayOut() {
  RECT area;
  GetClientRect(g_tray->status, &area);
  int y = kMargin;
  const int width = area.right - 2 * kMargin;
  for (size_t i = 0; i < g_tray->frames.size(); ++i) {
    int inner = PartLines(g_tray->shown, i) * g_tray->lineHeight;
    const bool last = i + 1 == g_tray->frames.size();
    if (last)
      inner = std::max(inner,
                       static_cast<int>(area.bottom) - kMargin - y - g_tray->titleHeight - kMargin);
    MoveWindow(g_tray->frames[i], kMargin, y, width, g_tray->titleHeight + inner + kMargin, TRUE);
    MoveWindow(g_tray->texts[i], 2 * kMargin, y + g_tray->titleHeight, width - 2 * kMargin, inner,
               TRUE);
    y += g_tray->titleHeight + inner + kMargin + kMargin;
  }
}

// Grows the window (within the work area) until its client area is at least `client`.
void GrowTo(SIZE client, bool shrink) {
  RECT now;
  GetClientRect(g_tray->status, &now);
  if (!shrink && now.right >= client.cx && now.bottom >= client.cy) return;
  RECT frame{0, 0, shrink ? client.cx : std::max(client.cx, now.right),
             shrink ? client.cy : std::max(client.cy, now.bottom)};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const LONG width = std::min(frame.right - frame.left, work.right - work.left);
  const LONG height = std::min(frame.bottom - frame.top, work.bottom - work.top);
  RECT at;
  GetWindowRect(g_tray->status, &at);
  // Kept on the work area: a window grown past its edge moves in.
  const LONG left = std::max(work.left, std::min(at.left, work.right - width));
  const LONG top = std::max(work.top, std::min(at.top, work.bottom - height));
  MoveWindow(g_tray->status, left, top, width, height, TRUE);
}

// Shows `parts` in the status window: makes or remakes the frames when their number changes, sets
// the texts that changed, and fits the window to them (`fit`: to exactly them, at its opening).
void ShowStatusParts(const std::vector<TrayStatusSection>& parts, bool fit) {
  if (parts == g_tray->shown && !fit) return;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (parts.size() != g_tray->frames.size()) {
    for (HWND window : g_tray->frames) DestroyWindow(window);
    for (HWND window : g_tray->texts) DestroyWindow(window);
    g_tray->frames.clear();
    g_tray->texts.clear();
    g_tray->shown.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      const int id = kStatusPart + 2 * static_cast<int>(i);
      HWND frame = CreateWindowExW(
          0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 0, 0, 0, 0, g_tray->status,
          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
      HWND text =
          CreateWindowExW(0, L"EDIT", L"",
                          WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL |
                              (last ? WS_VSCROLL | WS_HSCROLL | ES_AUTOVSCROLL : 0),
                          0, 0, 0, 0, g_tray->status,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id + 1)), instance, nullptr);
      SendMessageW(frame, WM_SETFONT, reinterpret_cast<WPARAM>(g_tray->titleFont), TRUE);
      SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(g_tray->fixedFont), TRUE);
      g_tray->frames.push_back(frame);
      g_tray->texts.push_back(text);
      g_tray->shown.push_back(TrayStatusSection());
    }
  }
  bool heights = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].title != g_tray->shown[i].title)
      SetWindowTextW(g_tray->frames[i], Wide(parts[i].title).c_str());
    if (parts[i].lines == g_tray->shown[i].lines) continue;
    heights = heights || parts[i].lines.size() != g_tray->shown[i].lines.size();
    SetWindowTextW(g_tray->texts[i], Joined(parts[i].lines).c_str());
    if (i + 1 == parts.size()) {  // the log: its end in view
      const LRESULT length = SendMessageW(g_tray->texts[i], WM_GETTEXTLENGTH, 0, 0);
      SendMessageW(g_tray->texts[i], EM_SETSEL, length, length);
      SendMessageW(g_tray->texts[i], EM_SCROLLCARET, 0, 0);
    }
  }
  g_tray->shown = parts;
  g_tray->fits = Needed(parts);
  GrowTo(g_tray->fits, fit);
  if (heights || fit) LayOut();
}

void Refresh() {
  TrayLook look = g_tray->look;
  std::string tooltip = g_tray->tooltip;
  g_tray->handlers.refresh(&look, &tooltip);
  if (look != g_tray->look || tooltip != g_tray->tooltip) {
    g_tray->look = look;
    g_tray->tooltip = tooltip;
    NOTIFYICONDATAW data = IconData();
    data.uFlags = NIF_ICON | NIF_TIP;
    data.hIcon = SmallIcon(look);
    CopyField(data.szTip, tooltip);
    Shell_NotifyIconW(NIM_MODIFY, &data);
    SetStatusIcon();
  }
  if (g_tray->status != nullptr) ShowStatusParts(g_tray->handlers.status(), false);
}

// Hands the oldest balloon waiting to the system, unless the one before it may still be read: a
// new balloon replaces the one shown (Wine's explorer does so at once).
void ShowNextBalloon() {
  if (g_tray == nullptr) return;
  const ULONGLONG now = GetTickCount64();
  if (g_tray->balloonShownAt != 0 && now - g_tray->balloonShownAt < kBalloonShownMs) return;
  AcquireSRWLockExclusive(&g_tray->balloonLock);
  const bool any = !g_tray->balloons.empty();
  const Balloon balloon = any ? g_tray->balloons.front() : Balloon{"", "", false};
  if (any) g_tray->balloons.pop_front();
  ReleaseSRWLockExclusive(&g_tray->balloonLock);
  if (!any) return;
  NOTIFYICONDATAW data = IconData();
  data.uFlags = NIF_INFO;
  CopyField(data.szInfoTitle, balloon.title);
  CopyField(data.szInfo, balloon.text);
  data.dwInfoFlags = balloon.warning ? NIIF_WARNING : NIIF_INFO;
  Shell_NotifyIconW(NIM_MODIFY, &data);
  g_tray->balloonShownAt = now;
}

void ShowMenu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  for (const TrayMenuItem& item : g_tray->handlers.menu()) {
    if (item.id == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING | (item.checked ? MF_CHECKED : 0), static_cast<UINT_PTR>(item.id),
                  Wide(item.text).c_str());
    }
  }
  POINT at;
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
  SetForegroundWindow(g_tray->hidden);
  const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x,
                                    at.y, 0, g_tray->hidden, nullptr);
  PostMessageW(g_tray->hidden, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen != 0) g_tray->handlers.chosen(chosen);
}

LRESULT CALLBACK HiddenProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (g_tray != nullptr) {
    if (message == g_tray->taskbarCreated) {
      AddIcon();  // Explorer restarted: the icon is gone with it
      return 0;
    }
    if (message == g_tray->showStatus) {
      ShowTrayStatus();
      return 0;
    }
  }
  switch (message) {
    case kIconMessage:
      if (g_tray != nullptr &&
          (LOWORD(lParam) == NIN_BALLOONTIMEOUT || LOWORD(lParam) == NIN_BALLOONHIDE ||
           LOWORD(lParam) == NIN_BALLOONUSERCLICK)) {
        g_tray->balloonShownAt = 0;  // gone: the next may come at once
        ShowNextBalloon();
      }
      if (LOWORD(lParam) == WM_LBUTTONDBLCLK) ShowTrayStatus();
      if (LOWORD(lParam) == WM_RBUTTONUP || LOWORD(lParam) == WM_CONTEXTMENU) ShowMenu();
      return 0;
    case kBalloonMessage: ShowNextBalloon(); return 0;
    case WM_QUERYENDSESSION: return TRUE;  // nothing to save: the session may end
    case WM_ENDSESSION:
      // The process is ended soon after this returns: the handler stops everything first.
      if (wParam && g_tray != nullptr && g_tray->handlers.sessionEnding)
        g_tray->handlers.sessionEnding();
      return 0;
    case WM_TIMER:
      Refresh();
      ShowNextBalloon();
      return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

LRESULT CALLBACK StatusProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      if (g_tray != nullptr) LayOut();
      return 0;
    case WM_GETMINMAXINFO:
      // Never so small that a part is cut off: at least what they need, within the screen.
      if (g_tray != nullptr && g_tray->fits.cx > 0) {
        RECT frame{0, 0, g_tray->fits.cx, g_tray->fits.cy};
        AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
        RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        auto* bounds = reinterpret_cast<MINMAXINFO*>(lParam);
        bounds->ptMinTrackSize.x = std::min(frame.right - frame.left, work.right - work.left);
        bounds->ptMinTrackSize.y = std::min(frame.bottom - frame.top, work.bottom - work.top);
      }
      return 0;
    case WM_CLOSE:  // closing the status window only hides it: the hub runs on
      ShowWindow(window, SW_HIDE);
      return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

bool RegisterClasses(HINSTANCE instance) {
  WNDCLASSW hidden{};
  hidden.lpfnWndProc = HiddenProc;
  hidden.hInstance = instance;
  hidden.lpszClassName = kHiddenClass;
  WNDCLASSW status{};
  status.lpfnWndProc = StatusProc;
  status.hInstance = instance;
  status.hCursor = LoadCursorW(nullptr, SystemResource(IDC_ARROW));
  status.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  status.lpszClassName = kStatusClass;
  return RegisterClassW(&hidden) != 0 && RegisterClassW(&status) != 0;
}

BOOL CALLBACK AddVisibleWindow(HWND window, LPARAM windows) {
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t kind[256] = L"";
  wchar_t title[512] = L"";
  GetClassNameW(window, kind, 256);
  // A tooltip or a balloon keeps its text to itself: only WM_GETTEXT, which the system carries
  // across processes, gives the text it shows. Other windows' titles are the system's to give.
  if (lstrcmpiW(kind, TOOLTIPS_CLASSW) == 0) {
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(title), SMTO_ABORTIFHUNG,
                        1000, &copied);
    title[511] = L'\0';
  } else {
    GetWindowTextW(window, title, 512);
  }
  RECT at{};
  GetWindowRect(window, &at);
  reinterpret_cast<std::vector<ShownWindow>*>(windows)->push_back(
      {Narrow(kind), Narrow(title), at.left, at.top, at.right, at.bottom});
  return TRUE;
}

// Makes the calling thread's window calls look at the desktop named `desktop`; the thread must
// have no windows of its own.
bool UseDesktop(const std::string& desktop) {
  HDESK handle =
      OpenDesktopW(Wide(desktop).c_str(), 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE);
  return handle != nullptr && SetThreadDesktop(handle);
}

}  // namespace

bool TraySupported() { return true; }

bool ClaimSingleInstance(const std::string& name) {
  // The session's namespace, with the user's name: one instance per user and logon session.
  wchar_t user[256] = L"";
  DWORD length = 256;
  GetUserNameW(user, &length);
  const std::wstring mutexName = L"Local\\" + Wide(name) + L"." + user;
  g_instanceMutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
  if (g_instanceMutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) return true;
  // The running one brings its window forward: it may, since this process, which the user just
  // started, hands it the right.
  AllowSetForegroundWindow(ASFW_ANY);
  const UINT show = RegisterWindowMessageW(kShowStatusMessage);
  for (int tries = 0; tries < 50; ++tries) {
    HWND running = FindWindowW(kHiddenClass, nullptr);
    if (running != nullptr) {
      PostMessageW(running, show, 0, 0);
      break;
    }
    Sleep(100);  // the first instance is still making its window
  }
  return false;
}

bool RunTray(const std::string& title, const TrayIcons& icons, const TrayHandlers& handlers) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!RegisterClasses(instance)) return false;
  Tray tray;
  tray.handlers = handlers;
  tray.title = Wide(title);
  tray.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  tray.showStatus = RegisterWindowMessageW(kShowStatusMessage);
  g_tray = &tray;
  LoadIcons(icons);
  tray.hidden = CreateWindowExW(0, kHiddenClass, tray.title.c_str(), 0, 0, 0, 0, 0, nullptr,
                                nullptr, instance, nullptr);
  if (tray.hidden == nullptr) {
    g_tray = nullptr;
    return false;
  }
  // A second start finds the window by its class and posts to it from another process.
  ChangeWindowMessageFilter(tray.showStatus, MSGFLT_ADD);
  handlers.refresh(&tray.look, &tray.tooltip);
  AddIcon();
  SetTimer(tray.hidden, kRefreshTimer, kRefreshMs, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  KillTimer(tray.hidden, kRefreshTimer);
  NOTIFYICONDATAW data = IconData();
  Shell_NotifyIconW(NIM_DELETE, &data);
  if (tray.status != nullptr) DestroyWindow(tray.status);  // and its parts with it
  DestroyWindow(tray.hidden);
  g_tray = nullptr;
  return true;
}

void TrayQuit() { PostQuitMessage(0); }

void ShowTrayStatus() {
  if (g_tray == nullptr) return;
  const bool opening = g_tray->status == nullptr || !IsWindowVisible(g_tray->status);
  if (g_tray->status == nullptr) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    g_tray->status =
        CreateWindowExW(0, kStatusClass, g_tray->title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                        CW_USEDEFAULT, 400, 300, nullptr, nullptr, instance, nullptr);
    if (g_tray->status == nullptr) return;
    g_tray->fixedFont = static_cast<HFONT>(GetStockObject(ANSI_FIXED_FONT));
    g_tray->titleFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    HDC dc = GetDC(g_tray->status);
    TEXTMETRICW metrics;
    SelectObject(dc, g_tray->fixedFont);
    if (GetTextMetricsW(dc, &metrics)) g_tray->lineHeight = metrics.tmHeight;
    SelectObject(dc, g_tray->titleFont);
    if (GetTextMetricsW(dc, &metrics)) g_tray->titleHeight = metrics.tmHeight;
    ReleaseDC(g_tray->status, dc);
    SetStatusIcon();
  }
  // At each opening, sized to what it shows.
  ShowStatusParts(g_tray->handlers.status(), opening);
  ShowWindow(g_tray->status, SW_SHOWNORMAL);
  SetForegroundWindow(g_tray->status);
}

bool AskTray(const std::string& title, const std::string& text) {
  // Cancel is the default: Enter pressed by habit keeps things running.
  return MessageBoxW(nullptr, Wide(text).c_str(), Wide(title).c_str(),
                     MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) == IDOK;
}

void ShowTrayBalloon(const std::string& title, const std::string& text, bool warning) {
  Tray* tray = g_tray;
  if (tray == nullptr) return;
  AcquireSRWLockExclusive(&tray->balloonLock);
  // Bounded: a flood of them (a bridge started and failing over and over) keeps the newest.
  if (tray->balloons.size() >= kBalloonsQueued) tray->balloons.pop_front();
  tray->balloons.push_back({title, text, warning});
  ReleaseSRWLockExclusive(&tray->balloonLock);
  PostMessageW(tray->hidden, kBalloonMessage, 0, 0);
}

bool OpenWithDesktop(const std::string& target) {
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", Wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool OpenTextFile(const std::string& path) {
  if (OpenWithDesktop(path)) return true;
  const std::wstring quoted = L"\"" + Wide(path) + L"\"";
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", L"notepad.exe", quoted.c_str(), nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

std::vector<ShownWindow> VisibleWindows(const std::string& desktop) {
  std::vector<ShownWindow> titles;
  if (!UseDesktop(desktop)) return titles;
  EnumWindows(AddVisibleWindow, reinterpret_cast<LPARAM>(&titles));
  return titles;
}

std::string ShownTrayStatusText(const std::string& desktop) {
  if (!UseDesktop(desktop)) return std::string();
  HWND status = FindWindowW(kStatusClass, nullptr);
  if (status == nullptr || !IsWindowVisible(status)) return std::string();
  // Each part: its frame's title, a line, its text, a blank line.
  std::string shown;
  for (int id = kStatusPart;; id += 2) {
    HWND frame = GetDlgItem(status, id);
    HWND text = GetDlgItem(status, id + 1);
    if (frame == nullptr || text == nullptr) break;
    for (HWND window : {frame, text}) {
      const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
      std::wstring part(static_cast<size_t>(length) + 1, L'\0');
      SendMessageW(window, WM_GETTEXT, part.size(), reinterpret_cast<LPARAM>(&part[0]));
      part.resize(static_cast<size_t>(length));
      shown += Narrow(part.c_str()) + "\r\n";
    }
    shown += "\r\n";
  }
  return shown;
}

bool AnswerTrayQuestion(const std::string& desktop, const std::string& caption, bool ok,
                        std::string* text) {
  if (!UseDesktop(desktop)) return false;
  HWND box = FindWindowW(L"#32770", Wide(caption).c_str());
  if (box == nullptr) return false;
  // A message box's text is its static control 0xFFFF.
  wchar_t shown[2048] = L"";
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(GetDlgItem(box, 0xFFFF), WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(shown),
                      SMTO_ABORTIFHUNG, 1000, &copied);
  shown[2047] = L'\0';
  *text = Narrow(shown);
  const int button = ok ? IDOK : IDCANCEL;
  return PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                      reinterpret_cast<LPARAM>(GetDlgItem(box, button))) != 0;
}

bool EndTraySession(const std::string& desktop) {
  if (!UseDesktop(desktop)) return false;
  HWND hidden = FindWindowW(kHiddenClass, nullptr);
  if (hidden == nullptr) return false;
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(hidden, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000,
                      &answer);
  // The program ends while it handles this: no answer comes.
  SendMessageTimeoutW(hidden, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 30000,
                      &answer);
  return true;
}

}  // namespace platform
