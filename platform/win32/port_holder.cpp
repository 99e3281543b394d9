// Which process listens on a port, from the system's TCP table. Apart from the rest of the network
// code so that only the programs that ask (xrs-sim) import the IP helper library, not the plug-ins.
#include "platform/port_holder.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <iphlpapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace platform {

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
    break;
  }
  return holder;
}

}  // namespace platform
