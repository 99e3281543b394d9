/*
 * Shows a settings window built from a list of fields and runs its own message loop until that
 * window is gone. Each edit goes from DialogProc to the caller's check handler, and Apply hands
 * the values of all fields to the apply handler. DialogProc finds its state through g_dialog,
 * which points to a local of ShowSettingsDialog while the window is shown. Separately, one
 * function runs a program elevated and waits for its exit code, and another reads back the
 * controls of a dialog shown on a named desktop. Strings are UTF-8 for callers and UTF-16 for
 * Windows.
 */
#include "platform/settings_dialog.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/testing.h"

namespace platform {
namespace {

// ShownSettingsDialog finds the window by this class name, so registration, creation and search
// have to share it.
constexpr wchar_t kDialogClass[] = L"XrsSettingsDialog";
// The layout, in pixels: a column is a label, a field and the reason beside it.
constexpr int kMargin = 10, kRow = 24, kFieldHeight = 20;
constexpr int kLabelWidth = 80, kFieldWidth = 150, kReasonWidth = 200, kGap = 6;
// 80 + 150 + 200 + 3 * 6 = 448 pixels, so one column makes a client area 468 wide and two make it
// 916.
constexpr int kColumnWidth = kLabelWidth + kFieldWidth + kReasonWidth + 3 * kGap;
constexpr int kStatusHeight = 34, kButtonWidth = 80, kButtonHeight = 24;
// Apply and Close use IDOK and IDCANCEL because IsDialogMessageW turns Enter and Escape into
// commands with these ids. Field i has the id 1000 + i, which DialogProc turns back into an index.
constexpr int kApply = IDOK, kClose = IDCANCEL, kStatus = 3, kFirstField = 1000,
              kFirstReason = 2000;
// How long the elevated step may take once consent is given: it only checks and writes a file.
constexpr DWORD kElevatedBoundMs = 60000;

// Converts in two passes, the first only to learn the length. The length is passed explicitly, so
// no terminator is counted; empty text returns early because the conversion treats a length of 0
// as an error.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

// The reverse of Wide, measured first in the same way because the lengths differ: "é" is one
// UTF-16 unit but two bytes of UTF-8.
std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], length,
                      nullptr, nullptr);
  return narrow;
}

std::string TextOf(HWND window) {
  const int length = GetWindowTextLengthW(window);
  // One more than the length, for the terminator GetWindowTextW writes; the resize below cuts it
  // off again.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(window, &text[0], length + 1);
  text.resize(static_cast<size_t>(length));
  return Narrow(text);
}

// State of the dialog on show. The fields and handlers are borrowed from the caller of
// ShowSettingsDialog, which blocks while they are in use. Entry i of inputs and of reasons belongs
// to field i.
struct Dialog {
  const std::vector<SettingsField>* fields;
  const SettingsDialogHandlers* handlers;
  HWND window = nullptr;
  std::vector<HWND> inputs;
  std::vector<HWND> reasons;
  HWND status = nullptr;
  bool done = false;
};
Dialog* g_dialog = nullptr;  // the one shown; only its thread touches it

std::string ValueOf(const Dialog& dialog, size_t index) {
  if ((*dialog.fields)[index].tick)
    return SendMessageW(dialog.inputs[index], BM_GETCHECK, 0, 0) == BST_CHECKED ? "yes" : "no";
  return TextOf(dialog.inputs[index]);
}

// The field's reason beside it, and in full below the fields.
void Check(Dialog& dialog, size_t index) {
  // An empty reason clears the text beside the field and the status line too, so an edit also
  // replaces the opening note or the last message from Apply.
  const std::string why = dialog.handlers->check(index, ValueOf(dialog, index));
  SetWindowTextW(dialog.reasons[index], Wide(why).c_str());
  SetWindowTextW(
      dialog.status,
      Wide(why.empty() ? std::string() : (*dialog.fields)[index].label + ": " + why).c_str());
}

// Sends the values in field order, whether or not a field still shows a reason: judging them is
// left to the handler. The window stays open with the handler's message in its status line.
void Apply(Dialog& dialog) {
  std::vector<std::string> values;
  for (size_t i = 0; i < dialog.inputs.size(); ++i) values.push_back(ValueOf(dialog, i));
  std::string message;
  dialog.handlers->apply(values, &message);
  SetWindowTextW(dialog.status, Wide(message).c_str());
}

// Messages that arrive while CreateWindowExW is still running find g_dialog unset and get the
// default treatment.
LRESULT CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Dialog* dialog = g_dialog;
  if (dialog != nullptr && dialog->window == window) {
    if (message == WM_COMMAND) {
      const int id = LOWORD(wParam);
      if (id == kApply && HIWORD(wParam) == BN_CLICKED) Apply(*dialog);
      if (id == kClose && HIWORD(wParam) == BN_CLICKED) DestroyWindow(window);
      // The upper bound is the number of inputs made so far, so a notification sent while the
      // controls are still being built cannot index past the list. Edits report EN_CHANGE and tick
      // boxes BN_CLICKED; an automatic tick box has already changed its state by then, so Check
      // reads the new one.
      if (id >= kFirstField && id < kFirstField + static_cast<int>(dialog->inputs.size()) &&
          (HIWORD(wParam) == EN_CHANGE || HIWORD(wParam) == BN_CLICKED))
        Check(*dialog, static_cast<size_t>(id - kFirstField));
      return 0;
    }
    if (message == WM_CLOSE) {
      DestroyWindow(window);
      return 0;
    }
    if (message == WM_DESTROY) {
      // Only a flag, not a quit message: the loop in ShowSettingsDialog would pass that on and end
      // the caller's loop as well.
      dialog->done = true;
      return 0;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND Control(HWND parent, const wchar_t* kind, const std::string& text, DWORD style, int id,
             int left, int top, int width, int height, DWORD exStyle = 0) {
  // For a child window the menu parameter carries its id, which comes back in WM_COMMAND.
  HWND control =
      CreateWindowExW(exStyle, kind, Wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, left, top,
                      width, height, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                      GetModuleHandleW(nullptr), nullptr);
  // Without this the control would draw in the old system font. A stock font needs no deleting.
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
               TRUE);
  return control;
}

// Moves the calling thread to the named desktop, and it stays there afterwards. SetThreadDesktop
// fails for a thread that already has windows or hooks on its current desktop.
bool UseDesktop(const std::string& desktop) {
  HDESK handle =
      OpenDesktopW(Wide(desktop).c_str(), 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE);
  return handle != nullptr && SetThreadDesktop(handle);
}

// Called by EnumChildWindows for each control; `list` is the caller's vector. The dialog may
// belong to another process, from whose controls GetWindowTextW cannot read the text, so messages
// are sent instead. Each waits at most 2 s, and one that fails leaves its zero: "no" for a tick
// box, empty text otherwise.
BOOL CALLBACK AddControl(HWND control, LPARAM list) {
  wchar_t kind[64] = L"";
  GetClassNameW(control, kind, 64);
  ShownControl shown;
  shown.kind = Narrow(kind);
  const LONG style = GetWindowLongW(control, GWL_STYLE);
  // The low four bits of a button's style are its kind, not separate flags, hence the mask and the
  // comparison. Push buttons therefore fall through to the text branch.
  if (lstrcmpiW(kind, L"Button") == 0 && (style & 0x0F) == BS_AUTOCHECKBOX) {
    DWORD_PTR checked = 0;
    SendMessageTimeoutW(control, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 2000, &checked);
    shown.text = checked == BST_CHECKED ? "yes" : "no";
  } else {
    DWORD_PTR length = 0;
    SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]),
                        SMTO_ABORTIFHUNG, 2000, &got);
    text.resize(static_cast<size_t>(got));
    shown.text = Narrow(text);
  }
  // In screen coordinates, not relative to the dialog.
  RECT place;
  GetWindowRect(control, &place);
  shown.left = place.left;
  shown.top = place.top;
  shown.right = place.right;
  shown.bottom = place.bottom;
  reinterpret_cast<std::vector<ShownControl>*>(list)->push_back(shown);
  return TRUE;
}

}  // namespace

bool SettingsDialogSupported() { return true; }

// Blocks until the window is closed; false means that its class or window could not be made.
bool ShowSettingsDialog(const std::string& title, const std::vector<SettingsField>& fields,
                        const SettingsDialogHandlers& handlers) {
  // The loop below dispatches messages for the thread's other windows too, so a second request can
  // arrive while the dialog is open. It brings that dialog forward and returns at once.
  if (g_dialog != nullptr) {
    SetForegroundWindow(g_dialog->window);
    return true;
  }
  // Registering the same class name again would fail, so it is done once per process.
  static bool registered = false;
  if (!registered) {
    WNDCLASSW type{};
    type.lpfnWndProc = DialogProc;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    type.lpszClassName = kDialogClass;
    if (RegisterClassW(&type) == 0) return false;
    registered = true;
  }
  // Each column's rows: its headings and fields.
  int columns = 1, rows = 0, row = 0;
  // A heading takes a row whenever the group differs from the previous field's. Groups A, A, B in
  // one column need 2 + 1 + 2 = 5 rows, so the fields end at 10 + 5 * 24 = 130. The loop that
  // places the controls must follow the same conditions, or they would overrun the height computed
  // here.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].newColumn && i > 0) {
      ++columns;
      row = 0;
    }
    if (i == 0 || fields[i].group != fields[i - 1].group) ++row;
    ++row;
    rows = row > rows ? row : rows;
  }
  const int fieldsBottom = kMargin + rows * kRow;
  const int width = 2 * kMargin + columns * kColumnWidth;
  const int height = fieldsBottom + kGap + kStatusHeight + kGap + kButtonHeight + kMargin;
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT outer = {0, 0, width, height};
  // Turns the client size into the outer size; otherwise the caption and frame would take their
  // space from the layout.
  AdjustWindowRectEx(&outer, style, FALSE, WS_EX_CONTROLPARENT);
  const int outerWidth = outer.right - outer.left, outerHeight = outer.bottom - outer.top;
  Dialog dialog;
  dialog.fields = &fields;
  dialog.handlers = &handlers;
  // Created without WS_VISIBLE, so it appears only when complete.
  dialog.window =
      CreateWindowExW(WS_EX_CONTROLPARENT, kDialogClass, Wide(title).c_str(), style,
                      (GetSystemMetrics(SM_CXSCREEN) - outerWidth) / 2,
                      (GetSystemMetrics(SM_CYSCREEN) - outerHeight) / 2, outerWidth, outerHeight,
                      nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (dialog.window == nullptr) return false;
  g_dialog = &dialog;
  int column = 0;
  row = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const SettingsField& field = fields[i];
    if (field.newColumn && i > 0) {
      ++column;
      row = 0;
    }
    const int left = kMargin + column * kColumnWidth;
    if (i == 0 || field.group != fields[i - 1].group)
      Control(dialog.window, L"STATIC", field.group, SS_LEFT, -1, left, kMargin + row++ * kRow + 3,
              kColumnWidth - kGap, kFieldHeight);
    const int top = kMargin + row++ * kRow;
    const int id = kFirstField + static_cast<int>(i);
    Control(dialog.window, L"STATIC", field.label, SS_LEFT, -1, left + kGap, top + 3,
            kLabelWidth - kGap, kFieldHeight);
    const int fieldLeft = left + kLabelWidth + kGap;
    HWND input;
    if (field.tick) {
      input = Control(dialog.window, L"BUTTON", "", BS_AUTOCHECKBOX | WS_TABSTOP, id, fieldLeft,
                      top, kFieldHeight, kFieldHeight);
      SendMessageW(input, BM_SETCHECK, field.value == "yes" ? BST_CHECKED : BST_UNCHECKED, 0);
    } else {
      input = Control(dialog.window, L"EDIT", field.value, ES_AUTOHSCROLL | WS_TABSTOP, id,
                      fieldLeft, top, kFieldWidth, kFieldHeight, WS_EX_CLIENTEDGE);
    }
    dialog.inputs.push_back(input);
    dialog.reasons.push_back(
        Control(dialog.window, L"STATIC", "", SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS, kFirstReason + id,
                fieldLeft + kFieldWidth + kGap, top + 3, kReasonWidth, kFieldHeight));
  }
  dialog.status = Control(dialog.window, L"STATIC", handlers.note, SS_LEFT, kStatus, kMargin,
                          fieldsBottom + kGap, width - 2 * kMargin, kStatusHeight);
  const int buttonsTop = height - kMargin - kButtonHeight;
  Control(dialog.window, L"BUTTON", "Apply", BS_DEFPUSHBUTTON | WS_TABSTOP, kApply,
          width - kMargin - 2 * kButtonWidth - kGap, buttonsTop, kButtonWidth, kButtonHeight);
  Control(dialog.window, L"BUTTON", "Close", BS_PUSHBUTTON | WS_TABSTOP, kClose,
          width - kMargin - kButtonWidth, buttonsTop, kButtonWidth, kButtonHeight);
  // The values it opens with are checked as typed ones are: a file's mistake shows at once.
  for (size_t i = 0; i < fields.size(); ++i) {
    // Check is not used here, as it would overwrite the note in the status line.
    const std::string why = handlers.check(i, fields[i].value);
    SetWindowTextW(dialog.reasons[i], Wide(why).c_str());
  }
  ShowWindow(dialog.window, SW_SHOWNORMAL);
  SetForegroundWindow(dialog.window);
  if (!dialog.inputs.empty()) SetFocus(dialog.inputs.front());
  MSG message;
  while (!dialog.done) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(message.wParam));  // for the caller's own loop
      DestroyWindow(dialog.window);
      break;
    }
    if (got < 0) break;
    // Handles Tab, Enter and Escape. A message it has taken must not be dispatched a second time.
    if (IsWindow(dialog.window) && IsDialogMessageW(dialog.window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // After a failed GetMessageW the window still exists; it must go before the local state it uses
  // does.
  if (IsWindow(dialog.window)) DestroyWindow(dialog.window);
  g_dialog = nullptr;
  return true;
}

// True means that the program ran to its end, whatever its exit code, which goes to `status`. On
// false only `why` is set.
bool RunAsAdministrator(const std::string& program, const std::string& arguments, int* status,
                        std::string* why) {
  const std::wstring file = Wide(program), parameters = Wide(arguments);
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  // Keeps the process handle for the wait below, finishes the launch before returning, and shows
  // no error box, since the reason goes back in `why`.
  run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"runas";
  run.lpFile = file.c_str();
  run.lpParameters = parameters.c_str();
  run.nShow = SW_HIDE;
  if (!ShellExecuteExW(&run)) {
    const DWORD error = GetLastError();
    *why = error == ERROR_CANCELLED
               ? "an administrator's consent was not given"
               : "it could not be started (system error " + std::to_string(error) + ")";
    return false;
  }
  // A launch can succeed without yielding a process handle.
  if (run.hProcess == nullptr) {
    *why = "it was started, but cannot be waited for";
    return false;
  }
  // Past the bound only the waiting stops; the program itself is not ended.
  const bool ended = WaitForSingleObject(run.hProcess, kElevatedBoundMs) == WAIT_OBJECT_0;
  DWORD code = 0;
  const bool known = ended && GetExitCodeProcess(run.hProcess, &code);
  CloseHandle(run.hProcess);
  if (!known) {
    *why = "it did not end within " + std::to_string(kElevatedBoundMs / 1000) + " s";
    return false;
  }
  *status = static_cast<int>(code);
  return true;
}

// The list is empty when the desktop cannot be used or no visible dialog is on it.
std::vector<ShownControl> ShownSettingsDialog(const std::string& desktop) {
  std::vector<ShownControl> controls;
  if (!UseDesktop(desktop)) return controls;
  HWND dialog = FindWindowW(kDialogClass, nullptr);
  if (dialog == nullptr || !IsWindowVisible(dialog)) return controls;
  EnumChildWindows(dialog, AddControl, reinterpret_cast<LPARAM>(&controls));
  return controls;
}

}  // namespace platform
