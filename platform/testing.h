// What only tests use of the platform layer, apart from what the product calls: seams that make
// the system fail or point it elsewhere (each one holds for the calling process), and probes that
// look at a process or a desktop from outside. Production code never calls them. Each is
// implemented in the backend file of its concern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// ---- Seams -------------------------------------------------------------------------------------

// While set, NetStartup fails as WSAStartup would.
void SetNetStartupFailureForTesting(bool fail);

// Receive calls (Recv and Peek, each a system call) this process has made so far.
uint32_t ReceiveCallsForTesting();

// Points TempDirectory at `path` for this process (TMPDIR on POSIX, TMP and TEMP on Windows).
void SetTempDirectoryForTesting(const std::string& path);

// Makes the next shared-mapping creations fail at the named step.
enum class SharedMappingFailure { None, Create, Map };
void SetSharedMappingFailureForTesting(SharedMappingFailure failure);

// Objects and names that are not ours, planted as another user or a careless program would (POSIX
// only; false where the system or our privileges cannot do it):
// gives the existing shared object another owner (nobody) when `otherOwner`, and `mode`;
bool SetSharedMappingAccessForTesting(const std::string& name, bool otherOwner, uint32_t mode);
// shrinks the existing shared object to `size` bytes;
bool ShrinkSharedMappingForTesting(const std::string& name, size_t size);
// makes a FIFO at `path`;
bool MakeFifoForTesting(const std::string& path);
// gives an existing file to another user (nobody), readable and writable by all.
bool GiveFileAwayForTesting(const std::string& path);
// The next `count` Accept calls fail with this error, as the system would report it (WSAEMFILE,
// WSAENOBUFS, WSAECONNRESET on Windows; EMFILE, ENOBUFS, ECONNRESET on POSIX), without taking a
// connection.
enum class AcceptFault { TooManyFiles, NoBuffers, ConnectionReset };
void SetAcceptFaultForTesting(AcceptFault fault, int count);

// Lowers this process's limit of open descriptors (the soft RLIMIT_NOFILE) to `count`. False where
// there is no such limit (Windows: sockets are bounded by memory alone).
bool LimitOpenFilesForTesting(uint32_t count);

// ---- Probes ------------------------------------------------------------------------------------

// For leak tests and the soak (threads.cpp): the number of threads in this process, its open
// descriptors (POSIX) or handles (Windows), -1 when unknown; and the bytes the heap has handed out
// and not had back.
int ProcessThreadCount();
int ProcessHandleCount();
int64_t ProcessHeapBytes();

// Whether the library loaded from `path` is still in the process (after FreeLibraryFile: whether
// something else still holds it) (library.cpp).
bool LibraryStillLoaded(const std::string& path);

// From another process (tray.cpp): the visible top-level windows on the desktop named `desktop`
// (Wine's `explorer /desktop=NAME`), each with its class name (an open menu's is "#32768"), its
// title (for a tooltip or a balloon, the text it shows) and where it is on that desktop, and the
// text of kvt-hub's status window there while it is shown (empty otherwise). Nothing on POSIX.
struct ShownWindow {
  std::string kind;
  std::string title;
  int left, top, right, bottom;
};
std::vector<ShownWindow> VisibleWindows(const std::string& desktop);
std::string ShownTrayStatusText(const std::string& desktop);
// From another process (settings_dialog.cpp): the controls of the settings dialog shown on
// `desktop`, in their order (labels, fields, the reasons beside them, the buttons), each with its
// class name, its text and where it is on that desktop; none while no dialog is shown.
struct ShownControl {
  std::string kind;
  std::string text;
  int left, top, right, bottom;
};
std::vector<ShownControl> ShownSettingsDialog(const std::string& desktop);
// Answers the box titled `caption` there (AskTray's question, an information box) with OK or
// Cancel, its text in `text`; false when none is shown.
bool AnswerTrayQuestion(const std::string& desktop, const std::string& caption, bool ok,
                        std::string* text);
// Tells the tray program there that the user's session ends, as a logoff does
// (WM_QUERYENDSESSION, then WM_ENDSESSION); false when it has no icon there.
bool EndTraySession(const std::string& desktop);

}  // namespace platform
