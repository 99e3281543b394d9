// Which process listens on a port, from the system's TCP table. Apart from the rest of the network
// code so that only the programs that ask (xrs-sim) import the IP helper library, not the plug-ins.
#include "platform/port_holder.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <iphlpapi.h>
#include <windows.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

namespace platform {
namespace {

std::string Narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return std::string();
  std::string narrow(static_cast<size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], length, nullptr, nullptr);
  return narrow;
}

// Whether `sid` is this process's user.
bool IsThisUser(PSID sid) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  unsigned char buffer[256];
  DWORD size = 0;
  bool same = true;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    same = EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid) != FALSE;
  }
  CloseHandle(token);
  return same;
}

// The session and user of process `pid` from the system's list of processes, which names every
// process, another user's too (which this one may not open): its program's name, and whether it
// is another user's or in another logon session.
void DescribeFromProcessList(DWORD pid, PortHolder* holder) {
  WTS_PROCESS_INFOW* processes = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) return;
  DWORD mine = 0;
  const bool known = ProcessIdToSessionId(GetCurrentProcessId(), &mine) != FALSE;
  for (DWORD i = 0; i < count; ++i) {
    if (processes[i].ProcessId != pid) continue;
    if (holder->program.empty() && processes[i].pProcessName != nullptr)
      holder->program = Narrow(processes[i].pProcessName);
    holder->otherUser = (known && processes[i].SessionId != mine) ||
                        (processes[i].pUserSid != nullptr && !IsThisUser(processes[i].pUserSid));
    break;
  }
  WTSFreeMemory(processes);
}

}  // namespace

PortHolder FindPortHolder(uint16_t port) {
  PortHolder holder;
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + sizeof(MIB_TCPTABLE_OWNER_PID));
    size = static_cast<ULONG>(buffer.size());
    result =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR) return holder;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    holder.listening = true;
    holder.processId = row.dwOwningPid;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid);
    if (process != nullptr) {
      char path[MAX_PATH];
      DWORD length = sizeof path;
      if (QueryFullProcessImageNameA(process, 0, path, &length)) {
        const std::string full(path, length);
        holder.program = full.substr(full.find_last_of("\\/") + 1);
      }
      CloseHandle(process);
    }
    DescribeFromProcessList(row.dwOwningPid, &holder);
    break;
  }
  return holder;
}

}  // namespace platform
