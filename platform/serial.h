// Serial ports (kvt-cat --serial): a COM port on Windows (one end of a virtual null-modem pair, or
// a real port with a cable), a terminal device on POSIX. Our side opens the port at 9600 baud, 8
// data bits, no parity, 1 stop bit, no handshake, with its DTR and RTS lines raised: a program at
// the other end of a virtual pair may choose any speed and handshake (the pair carries bytes at
// whatever speed, and its raised lines are what that program's handshake waits for); over a real
// cable the far end must use 9600 8N1.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct SerialPort {
  intptr_t handle = -1;  // a Windows HANDLE or a POSIX descriptor; -1 when none
  std::string name;      // as the user gave it: COM7, /dev/ttyUSB0
  uint32_t readWaitMs = 0;
  uint32_t writeWaitMs = 0;
};

// Whether `name` names a serial port this system can open, so that a mistake is found where the
// name is read: on Windows COM1 to COM255 (any case), or a device of its own namespace such as
// \\.\CNCA0 (letters, digits, '_' and '-' after \\.\); on POSIX an absolute path. False with the
// reason in `why`. Nothing is opened.
bool SerialPortNameValid(const std::string& name, std::string* why);

// Opens the port for reading and writing, takes it for itself alone (Windows; POSIX where the
// device allows), and sets it up as the header says. A POSIX path must lead to a terminal device.
// A read waits up to `readWaitMs` for bytes, a write up to `writeWaitMs` for the other end to take
// them. False with the reason in `error`.
bool OpenSerialPort(const std::string& name, uint32_t readWaitMs, uint32_t writeWaitMs,
                    SerialPort* port, std::string* error);
// Waits for bytes from the other end: the count read, 0 when none came, -1 once the port failed (a
// USB adapter pulled out, a virtual pair removed).
int ReadSerialPort(SerialPort& port, void* buffer, int length);
// Writes all of `data` unless the other end does not take it in time (its handshake holds it back,
// or nobody has the other end open): false then, with the rest dropped. Reads and writes may come
// from two threads at once; on Windows a write from another thread waits for a read in progress
// to end (a port's reads and writes take turns there), at most the read's wait.
bool WriteSerialPort(SerialPort& port, const void* data, int length);
void CloseSerialPort(SerialPort& port);

}  // namespace platform
