// The only interface to the operating system. Everything outside platform/ is one code path; the
// win32/ and posix/ backends implement this header (and platform/locks.h) with Win32 and with BSD
// sockets, pthreads and POSIX shared memory respectively, one file per concern with the same name
// in both (network, threads, locks, files, shared_memory, message_box, library, process,
// port_holder, stop_handler, pty, folders, tray); what is the same on both is written once beside
// them. Functions
// are thin: they speak in the terms the plug-ins need. The seams through which tests make the
// system fail are in platform/testing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// ---- Network (IPv4 TCP) -----------------------------------------------------------------------

// A socket handle as a 32-bit value on both systems (Winsock SOCKET is 32-bit on i686).
using SocketHandle = uint32_t;
constexpr SocketHandle kInvalidSocket = 0xFFFFFFFFu;

// WSAStartup(2.0) on Windows, nothing on POSIX. Returns true on success.
bool NetStartup();
// WSACleanup on Windows, nothing on POSIX.
void NetCleanup();

SocketHandle CreateTcpSocket();
// Binds to every local IPv4 address on `port`. On POSIX SO_REUSEADDR is set first, so that a
// restarted listener binds as it would on Windows while a second live listener still fails. On
// Windows SO_EXCLUSIVEADDRUSE is set first, so that no other socket can bind the port, not even to
// one address, while ours holds it.
bool BindAnyIPv4(SocketHandle s, uint16_t port);
bool Listen(SocketHandle s, int backlog);
// Returns kInvalidSocket on failure; LastNetErrorWouldBlock() then tells whether it was "would
// block".
SocketHandle Accept(SocketHandle listening);
bool LastNetErrorWouldBlock();
// The IPv4 address (host byte order) of a connected socket's peer; false when it has none.
bool PeerIPv4(SocketHandle s, uint32_t* address);
// The error of this thread's latest failed CreateTcpSocket, Accept, BindAnyIPv4 or BindIPv4 in the
// system's own words and number, e.g. "WSAEMFILE (10024)" or "EMFILE (24)"; no commas, so it fits a
// CSV field.
std::string LastNetErrorText();
// Whether the last failed receive ran into its receive timeout.
bool LastNetErrorTimedOut();
// recv/send of at most `length` bytes: result < 0 on error, 0 at end of stream (recv).
int Recv(SocketHandle s, void* buffer, int length);
int Send(SocketHandle s, const void* data, int length);
// recv with MSG_PEEK: copies what is waiting (at most `length` bytes) and leaves it in the socket.
int Peek(SocketHandle s, void* buffer, int length);
void CloseSocket(SocketHandle s);
bool SetNonBlocking(SocketHandle s, bool nonBlocking);
// Replies go out at once instead of waiting for the peer's delayed acknowledgement.
void SetNoDelay(SocketHandle s);
// Makes a blocked Accept on `listening` (in another thread) fail. Returns true when this has also
// released the handle (Windows: closesocket is the only way to wake accept), false when the handle
// is still open and must be closed as usual (POSIX: shutdown wakes accept and keeps the
// descriptor).
bool InterruptAccept(SocketHandle listening);

// Client side, for tests and tools: connects to `port` on 127.0.0.1.
bool ConnectLoopback(SocketHandle s, uint16_t port);

// Client and server sides of a program that takes addresses from its user (kvt-rigctld).
// Resolves a dotted IPv4 address or a host name to an IPv4 address (host byte order).
bool ResolveIPv4(const std::string& host, uint32_t* address);
// Binds to one local IPv4 address (host byte order); SO_REUSEADDR on POSIX and SO_EXCLUSIVEADDRUSE
// on Windows, as BindAnyIPv4.
bool BindIPv4(SocketHandle s, uint32_t address, uint16_t port);
// Connects within `timeoutMs`, so that an address nobody answers cannot hold the caller for the
// system's full connect timeout. The socket is blocking again afterwards.
bool ConnectIPv4(SocketHandle s, uint32_t address, uint16_t port, uint32_t timeoutMs);
// Waits up to `timeoutMs` until `s` has data, a connection to accept or its end: 1 ready, 0 on
// timeout, -1 on error.
int WaitReadable(SocketHandle s, uint32_t timeoutMs);

// A receive that waits longer than this fails as an error does.
void SetReceiveTimeout(SocketHandle s, uint32_t milliseconds);
// A send that cannot hand over its bytes within this time fails (or sends part, POSIX); the
// connection is not to be used afterwards.
void SetSendTimeout(SocketHandle s, uint32_t milliseconds);
// Ends our sending side; the peer sees the end of the stream and can still answer.
void ShutdownSend(SocketHandle s);
// Closes so that the peer sees a connection reset instead of an orderly end.
void CloseWithReset(SocketHandle s);
// From another thread: makes a Recv or Send blocked on connected socket `s` return (0 or an error)
// and every later one fail at once, so that a thread waiting on a silent peer can be ended without
// polling. The handle stays open; its owner closes it as usual.
void InterruptSocket(SocketHandle s);

// ---- UDP (IPv4 datagrams) ---------------------------------------------------------------------

// A UDP socket bound to `address`:`port` (host byte order; address 0 for every local address, port
// 0 for one the system picks). kInvalidSocket on failure, LastNetErrorText() telling why. Bound
// without address reuse, so that a port another program holds is reported rather than shared.
// Close it with CloseSocket.
SocketHandle OpenUdpSocket(uint32_t address, uint16_t port);
// The local port a socket is bound to; 0 when it cannot be told.
uint16_t LocalPort(SocketHandle s);

enum class DatagramResult {
  Received,  // `*length` bytes in the buffer
  TooLong,   // the datagram did not fit the buffer; what did is in it, the rest is dropped
  TimedOut,  // nothing came within the time-out
  Failed,    // the socket failed
};
struct Datagram {
  int length = 0;
  uint32_t fromAddress = 0;  // the sender's IPv4 address, host byte order
  uint16_t fromPort = 0;
};
// Waits up to `timeoutMs` for one datagram and takes it.
DatagramResult ReceiveDatagram(SocketHandle s, void* buffer, int capacity, uint32_t timeoutMs,
                               Datagram* datagram);
// Sends one datagram to `address`:`port` (host byte order); true when all of it went out.
bool SendDatagram(SocketHandle s, uint32_t address, uint16_t port, const void* data, int length);

// The process that listens on TCP `port` (any local IPv4 address): its id, and its program's name
// where the system tells it (empty otherwise). 0 when nothing listens or the owner cannot be
// found (another user's process, or a system that does not say).
struct PortHolder {
  bool listening = false;
  uint32_t processId = 0;
  std::string program;
};
PortHolder FindPortHolder(uint16_t port);

// ---- Threads and time -------------------------------------------------------------------------

using ThreadRoutine = uint32_t (*)(void* argument);
// A thread handle as a 32-bit value: a Win32 HANDLE, or our record of a pthread on POSIX. 0 = no
// thread.
using ThreadHandle = uintptr_t;

// The stack every thread of ours reserves, on both systems: ample for what our threads run, and
// small enough that thousands fit in a 32-bit process's address space beside the server's own
// work (the defaults, 1 MB on Windows and the 8 MB that glibc takes from the stack limit, would
// allow a couple of thousand and a few hundred).
constexpr size_t kThreadStackBytes = 256 * 1024;

// Every thread started here holds a reference on the library its code is in (none in a program),
// so that a host that unloads the library while the thread runs does not unmap code under it. On
// Windows the thread drops it as it ends (FreeLibraryAndExitThread), and the library goes with the
// last one. POSIX has no such call: the reference goes when the thread is joined (WaitThread), and
// a thread nobody joins keeps the library mapped until the process ends.
#ifdef _WIN32
constexpr bool kThreadsLetGoOfTheirLibrary = true;
#else
constexpr bool kThreadsLetGoOfTheirLibrary = false;
#endif

// Starts a thread that can be waited for (CreateThread on Windows). Returns 0 on failure.
ThreadHandle StartThread(ThreadRoutine routine, void* argument);
// Starts a thread that nobody waits for (_beginthreadex on Windows); its handle is released at
// once.
bool StartDetachedThread(ThreadRoutine routine, void* argument);
// Waits up to `timeoutMs` for the thread to end. True when it has ended; the handle is then
// released. False: it still runs, and the handle is still the caller's.
bool WaitThread(ThreadHandle thread, uint32_t timeoutMs);
// Gives up the handle: the thread runs on, its resources go when it ends.
void ReleaseThread(ThreadHandle thread);
void SleepMs(uint32_t milliseconds);
// Number of threads in this process (for leak tests and the soak); -1 when unknown.
int ProcessThreadCount();
// For leak tests as well: open descriptors (POSIX) or handles (Windows) of this process, -1 when
// unknown; and the bytes the heap has handed out and not had back.
int ProcessHandleCount();
int64_t ProcessHeapBytes();

// ---- Temporary directory, local time --------------------------------------------------------

// The user's temporary directory, ending in its separator ("\\" on Windows, "/" on POSIX). Empty
// when it cannot be found.
std::string TempDirectory();
struct LocalStamp {
  char date[12];  // "yyyyMMdd"
  char time[8];   // "HHmmss"
};
LocalStamp LocalDateTime();
// Opens a file for writing, created or emptied, in binary mode: the caller writes the line ends it
// wants, so both systems put the same bytes on disk. Only a plain file of ours is written: a link
// planted under the name is not followed, and a FIFO, a device, a directory, a file with a second
// name or (POSIX) another user's file is refused without waiting on it; a new file is readable by
// its owner only (POSIX). Returns null on failure.
std::FILE* OpenLogFile(const char* path);
// True where OpenLogFile also refuses other users' files and creates owner-only files: POSIX,
// whose temporary directory other users share. The Windows temporary directory is the user's own.
bool LogFilesOwnerOnly();
// Names (not paths) of the plain files of ours in `directory` (ending in its separator) whose
// names start with `prefix`; links and other users' files are left out.
std::vector<std::string> ListOwnFiles(const std::string& directory, const std::string& prefix);
// Removes a file (a link itself, never what it points to). True when it is gone.
bool RemoveFile(const std::string& path);
// A claim that one holder at a time has, across threads and processes, and that ends when it is
// released or its process ends, a crash included (scanners and followers steering one receiver).
// The file at `path` (its folder must exist) is created where missing and held exclusively, and
// `text` is written into it for others to read. False when another holder has it: `holder` then
// gets the holder's text (empty when it cannot be read yet), or when the file cannot be made
// (`holder` empty, `error` set).
struct FileClaim {
  intptr_t handle = -1;
};
bool ClaimFile(const std::string& path, const std::string& text, FileClaim* claim,
               std::string* holder, std::string* error);
void ReleaseClaim(FileClaim* claim);

// ---- Named shared memory ----------------------------------------------------------------------

struct SharedMapping {
  uintptr_t handle = 0;  // Windows mapping handle, or POSIX descriptor + 1 (0 = none)
  void* view = nullptr;  // null when not mapped
  size_t viewSize = 0;   // bytes known to be mapped
  bool created = false;  // this call created the object (it did not exist)
  std::string refusal;   // why an existing object was not taken; empty otherwise
};
// Creates or opens the named mapping of at least `size` bytes and maps it read-write. On Windows
// CreateFileMappingA(INVALID_HANDLE_VALUE, PAGE_READWRITE|SEC_COMMIT|SEC_NOCACHE, size) and
// MapViewOfFile(FILE_MAP_ALL_ACCESS); on POSIX shm_open("/" + name) created exclusively with mode
// 0600, or an existing object taken only when it is ours alone (a regular object of our user that
// no other user may read or write), grown to `size`; one that is not says so in `refusal`.
// `mapping.handle` is 0 when the object could not be created or opened; `view` is null when it
// could not be mapped, in which case the handle has already been closed.
SharedMapping CreateOrOpenSharedMapping(const std::string& name, size_t size);
// Opens an existing mapping for an outside program; view null when it does not exist.
SharedMapping OpenSharedMapping(const std::string& name, size_t size);
// Makes sure the object still covers the whole view before the view is touched: a POSIX object
// that someone shrank (touching a page past its end would raise SIGBUS) is grown back, its lost
// bytes reading 0. False when it cannot be, and then the view must not be touched. A Windows
// mapping keeps its size: always true there.
bool KeepSharedMappingWhole(SharedMapping& mapping);
// Unmaps the view and closes the handle.
void CloseSharedMapping(SharedMapping& mapping);
// Removes the name so that no stale object is left behind (POSIX shm_unlink; nothing on Windows,
// where the object goes with its last handle). Views still mapped elsewhere stay valid.
void RemoveSharedMappingName(const std::string& name);

// ---- Message box ------------------------------------------------------------------------------

// Modal information box (MessageBoxA with MB_ICONINFORMATION, no owner). On POSIX caption and text
// go to standard error and the call returns at once.
void ShowInformationBox(const char* caption, const char* text);
// Test and tool helper: waits up to `timeoutMs` for a top-level box with this caption, copies its
// text into `text` (when not null), closes it and waits until it is gone. Returns false when none
// appeared (always false on POSIX, which shows no boxes).
bool CloseInformationBox(const char* caption, std::string* text, uint32_t timeoutMs);
// True where ShowInformationBox shows a real window that someone must close.
bool InformationBoxIsModal();

// ---- Libraries --------------------------------------------------------------------------------

using LibraryHandle = void*;
LibraryHandle LoadLibraryFile(const std::string& path);
void* FindSymbol(LibraryHandle library, const char* name);
void FreeLibraryFile(LibraryHandle library);
// Whether the library loaded from `path` is still in the process (after FreeLibraryFile: whether
// something else still holds it).
bool LibraryStillLoaded(const std::string& path);
std::string LastLibraryError();

// ---- Processes (tools and end-to-end tests) ---------------------------------------------------

// The folder of the running program, ending in its separator.
std::string ExecutableDirectory();
// The folder of the library (or program) this code is linked into, ending in its separator: a
// plug-in finds the files beside it there. Empty when it cannot be found.
std::string ThisLibraryDirectory();

// A child program whose standard input and output (with standard error) are pipes to this process.
struct ChildProcess {
  uintptr_t process = 0;  // process handle (Windows) or pid (POSIX); 0 = none
  uintptr_t input = 0;    // write end of the child's standard input, 0 once closed
  uintptr_t output = 0;   // read end of the child's standard output and error
  uintptr_t thread = 0;   // its first thread (Windows: a handle; POSIX: unused, the pid serves)
  uintptr_t ended = 0;    // the reader's own sign of the child's end: a process handle (Windows)
                          // or a pidfd + 1 (Linux); 0 where there is none
};
// Starts `arguments[0]` with the given arguments. `process` is 0 when it could not be started.
ChildProcess StartChildProcess(const std::vector<std::string>& arguments);
// Bytes written, or -1.
int WriteChildInput(ChildProcess& child, const void* data, int length);
// The child then sees the end of its input.
void CloseChildInput(ChildProcess& child);
// Blocks until output arrives: bytes read, 0 at the end, -1 on error. The end is the child's own
// end once everything it wrote is read, even while a process it started (or that Wine started on
// its behalf) still holds the pipe and would keep it open for good.
int ReadChildOutput(ChildProcess& child, void* buffer, int length);
// Call only when no thread is reading any more.
void CloseChildOutput(ChildProcess& child);
// Waits up to `timeoutMs` for the child to end; true with its exit code when it has, and the
// process is released (`process` becomes 0).
bool WaitChildProcess(ChildProcess& child, uint32_t timeoutMs, int* exitCode);
// Ends the child at once if it still runs, and releases the process. The pipes stay open: a reader
// sees the end of the output, then the owner closes them.
void KillChildProcess(ChildProcess& child);
// Processor time (user and system, in milliseconds) that the child's first thread has used so far;
// -1 when it cannot be read or the child is released. Waits count it as progress: a program busy
// making a window or unloading a library prints nothing meanwhile. Only the first thread, so that
// another thread's polling cannot hide a first thread that waits for ever.
int64_t ChildThreadProcessorMs(const ChildProcess& child);

// Calls `handler` (on a thread of the system's choosing; it must only set a flag) when the user
// asks the program to stop: Ctrl-C, Ctrl-Break, SIGTERM or SIGHUP, the console window closed. On
// Windows the process is ended shortly after a console close, logoff or shutdown event returns, so
// the handler waits up to `graceMs` there for the program to finish on its own.
void SetStopHandler(void (*handler)(), uint32_t graceMs);
// The program calls this once it has finished after a stop request, ending the wait above.
void StopHandled();

uint32_t CurrentProcessId();
// Flushes the standard streams and ends this process with `exitCode`, other threads and all. On
// Windows the process is terminated at once, with no exit handlers and no library teardown: a
// statically linked program that returns from main while a thread still runs loses its exception
// tables to the exit handlers, and a throw on that thread then ends the program in std::terminate.
// On POSIX an ordinary exit, so that the leak check still runs.
[[noreturn]] void EndProcess(int exitCode);
// Runs a program (arguments[0] is its path), waits for it to end and returns its exit code; -1 when
// it could not be started.
int RunProgram(const std::vector<std::string>& arguments);

// ---- Pseudo-terminal (kvt-cat --pty) ---------------------------------------------------------

// A pseudo-terminal that serial-port programs open by the name of a link to it. Our side reads what
// they write and writes what they read.
struct Pty {
  int master = -1;     // our side (POSIX descriptor); -1 when none
  int terminal = -1;   // the programs' side, held open by us so that it outlives each program
  std::string device;  // e.g. /dev/pts/3
  std::string link;    // the path programs open
};
// True where OpenPty can succeed (POSIX); Windows has no pseudo-terminals.
bool PtySupported();
// Creates a pseudo-terminal in raw mode (no echo, no line editing, bytes as they are) and links
// `linkPath` to its device. A link left by an earlier run (to a /dev/pts device) is replaced; any
// other file there is not. False with the reason in `error`.
bool OpenPty(const std::string& linkPath, Pty* pty, std::string* error);
// Waits up to `timeoutMs` for bytes from the programs' side: the count read, 0 when none came,
// -1 on an error.
int ReadPty(Pty& pty, void* buffer, int length, uint32_t timeoutMs);
// Writes all of `data` unless no program takes it within `timeoutMs` (the terminal's buffer is
// full): false then, with the rest dropped.
bool WritePty(Pty& pty, const void* data, int length, uint32_t timeoutMs);
// Removes the link (if it still leads to this terminal) and closes both sides.
void ClosePty(Pty& pty);

// ---- Folders of a program run at logon (kvt-hub) ------------------------------------------------

// Where the settings that an installer writes for every user of the computer live, ending in its
// separator: on Windows "%ProgramData%\XRS Plugins\" (the installer makes it; what an
// administrator writes there, every user may read and only administrators may change), on POSIX
// the user's own configuration folder ($XDG_CONFIG_HOME, or ~/.config/). Empty when it cannot be
// found.
std::string SharedSettingsDirectory();
// Where a user's own data lives (the station log), ending in its separator: on Windows
// "%LOCALAPPDATA%\XRS Plugins\", on POSIX "$XDG_DATA_HOME/xrs/" or "~/.local/share/xrs/". Empty
// when it cannot be found. The folder may not exist yet.
std::string UserDataDirectory();

// ---- Notification-area icon (kvt-hub on Windows) -----------------------------------------------

// True where a program can live as an icon in the notification area (Windows). Elsewhere kvt-hub
// runs in the foreground, and none of the calls below is made.
bool TraySupported();

// One instance per user: true when this process is the first of `name` for its user; false when
// one already runs, which has then been asked to bring its status window forward (a named mutex of
// the user's session, and a message to the first instance's hidden window).
bool ClaimSingleInstance(const std::string& name);

enum class TrayLook { Well, Warning, Error };  // the icon: information, warning, error

// An item of the icon's menu: id 0 is a separator.
struct TrayMenuItem {
  int id;
  std::string text;
  bool checked;
};

struct TrayHandlers {
  std::function<std::vector<TrayMenuItem>()> menu;  // asked each time the menu opens
  std::function<void(int id)> chosen;               // an item was chosen
  // Asked every 500 ms on the icon's thread: the icon's look, its tooltip (the system shows 127
  // characters) and the text of the status window while it is open.
  std::function<void(TrayLook* look, std::string* tooltip)> refresh;
  std::function<std::string()> statusText;
};

// Shows the icon (titled `title`, also the status window's title) and runs its windows on the
// calling thread until TrayQuit. False when the icon's window cannot be made.
bool RunTray(const std::string& title, const TrayHandlers& handlers);
// From a handler: RunTray removes the icon, closes its windows and returns.
void TrayQuit();
// From a handler: the status window opens, or comes forward.
void ShowTrayStatus();
// A notification balloon by the icon (any thread).
void ShowTrayBalloon(const std::string& title, const std::string& text, bool warning);
// Opens a web address, a folder or a file as the user's desktop does (the default browser, the
// file manager, the program that edits the file's type). False when nothing opened it.
bool OpenWithDesktop(const std::string& target);
// Test helpers, from another process: the visible top-level windows on the desktop named `desktop`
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

}  // namespace platform
