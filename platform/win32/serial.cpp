#include "platform/serial.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>

namespace platform {
namespace {

std::string SystemErrorText(DWORD code) {
  char buffer[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                 buffer, sizeof buffer, nullptr);
  std::string text = buffer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

bool Fail(SerialPort* port, std::string* error, const std::string& what) {
  *error = what + ": " + SystemErrorText(GetLastError());
  CloseSerialPort(*port);
  return false;
}

HANDLE Handle(const SerialPort& port) { return reinterpret_cast<HANDLE>(port.handle); }

// The device path CreateFileA takes: \\.\COMn (COM10 and above are reachable only so).
std::string DevicePath(const std::string& name) {
  return name.compare(0, 4, "\\\\.\\") == 0 ? name : "\\\\.\\" + name;
}

// A line error (a break, a framing error at a wrong speed) stops the port's reads and writes
// until it is cleared: true when there was one, now cleared.
bool ClearLineError(const SerialPort& port) {
  DWORD errors = 0;
  return ClearCommError(Handle(port), &errors, nullptr) && errors != 0;
}

}  // namespace

bool SerialPortNameValid(const std::string& name, std::string* why) {
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.size() <= 3 && text[0] != '0' &&
           text.find_first_not_of("0123456789") == std::string::npos;
  };
  if (name.size() > 3 && _strnicmp(name.c_str(), "COM", 3) == 0 && digits(name.substr(3)) &&
      std::atoi(name.c_str() + 3) <= 255)
    return true;
  if (name.size() > 4 && name.size() <= 68 && name.compare(0, 4, "\\\\.\\") == 0) {
    bool plain = true;
    for (const char c : name.substr(4))
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    if (plain) return true;
  }
  *why = "not a serial port (COM1 to COM255, or a device name such as \\\\.\\CNCA0)";
  return false;
}

bool OpenSerialPort(const std::string& name, uint32_t readWaitMs, uint32_t writeWaitMs,
                    SerialPort* port, std::string* error) {
  *port = SerialPort();
  if (!SerialPortNameValid(name, error)) return false;
  port->name = name;
  port->readWaitMs = readWaitMs;
  port->writeWaitMs = writeWaitMs;
  // Shared with nobody: a second program on the port would take half of the commands. Plain
  // (not overlapped) I/O bounded by the port's own time-outs: Wine's overlapped reads of a port
  // keep neither to those time-outs nor to a cancel.
  const HANDLE handle = CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(port, error, "cannot open " + name);
  port->handle = reinterpret_cast<intptr_t>(handle);
  DCB settings = {};
  settings.DCBlength = sizeof settings;
  if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &settings)) {
    *error = "cannot open " + name + ": not a serial port";
    CloseSerialPort(*port);
    return false;
  }
  // 8N1 without any handshake, DTR and RTS raised for a far end whose handshake waits for them;
  // no character is special and no error stops the port.
  settings.BaudRate = CBR_9600;
  settings.ByteSize = 8;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  settings.fBinary = TRUE;
  settings.fParity = FALSE;
  settings.fOutxCtsFlow = FALSE;
  settings.fOutxDsrFlow = FALSE;
  settings.fDtrControl = DTR_CONTROL_ENABLE;
  settings.fDsrSensitivity = FALSE;
  settings.fTXContinueOnXoff = TRUE;
  settings.fOutX = FALSE;
  settings.fInX = FALSE;
  settings.fErrorChar = FALSE;
  settings.fNull = FALSE;
  settings.fRtsControl = RTS_CONTROL_ENABLE;
  settings.fAbortOnError = FALSE;
  if (!SetCommState(handle, &settings)) return Fail(port, error, "cannot set up " + name);
  // A read ends as soon as a byte has come, or after its wait with none; a write after its wait.
  COMMTIMEOUTS timeouts = {};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = readWaitMs == 0 ? 1 : readWaitMs;
  timeouts.WriteTotalTimeoutConstant = writeWaitMs == 0 ? 1 : writeWaitMs;
  if (!SetCommTimeouts(handle, &timeouts)) return Fail(port, error, "cannot set up " + name);
  return true;
}

int ReadSerialPort(SerialPort& port, void* buffer, int length) {
  DWORD read = 0;
  if (!ReadFile(Handle(port), buffer, static_cast<DWORD>(length), &read, nullptr))
    return ClearLineError(port) ? 0 : -1;
  if (read > 0) return static_cast<int>(read);
  // Nothing came: a port that is gone may say so only when asked for its state (Wine's port on a
  // terminal whose other side has closed reads as quiet for ever).
  DWORD errors = 0;
  return ClearCommError(Handle(port), &errors, nullptr) ? 0 : -1;
}

bool WriteSerialPort(SerialPort& port, const void* data, int length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    DWORD written = 0;
    if (!WriteFile(Handle(port), bytes, static_cast<DWORD>(length), &written, nullptr)) {
      ClearLineError(port);
      return false;
    }
    if (written == 0) return false;  // the far end took nothing in time
    bytes += written;
    length -= static_cast<int>(written);
  }
  return true;
}

void CloseSerialPort(SerialPort& port) {
  if (port.handle != -1) CloseHandle(Handle(port));
  port = SerialPort();
}

}  // namespace platform
