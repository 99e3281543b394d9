// The client's end of a connection, from the system's table of TCP connections with their owners'
// process ids. Apart from the rest of the network code so that only the programs that ask import
// the IP helper library, not the plug-ins.
#include "platform/connection_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <iphlpapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace platform {

bool FindConnectionOwner(SocketHandle s, ConnectionOwner* owner) {
  sockaddr_in server{}, client{};
  int serverLength = sizeof server, clientLength = sizeof client;
  const SOCKET socket = static_cast<SOCKET>(s);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&client), &clientLength) != 0 ||
      server.sin_family != AF_INET || client.sin_family != AF_INET) {
    return false;
  }
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + sizeof(MIB_TCPTABLE_OWNER_PID));
    size = static_cast<ULONG>(buffer.size());
    result = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (result != NO_ERROR) return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // The client's row: its local end is the client, its remote end us. Ports sit in the low 16
    // bits, in network order.
    if (row.dwLocalAddr != client.sin_addr.s_addr || row.dwRemoteAddr != server.sin_addr.s_addr ||
        static_cast<u_short>(row.dwLocalPort) != client.sin_port ||
        static_cast<u_short>(row.dwRemotePort) != server.sin_port) {
      continue;
    }
    // A system that keeps the owners to itself says 0.
    if (row.dwOwningPid == 0) return false;
    owner->processId = row.dwOwningPid;
    owner->program.clear();
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid);
    if (process != nullptr) {
      wchar_t path[MAX_PATH];
      DWORD length = MAX_PATH;
      if (QueryFullProcessImageNameW(process, 0, path, &length)) {
        const std::wstring full(path, length);
        const std::wstring name = full.substr(full.find_last_of(L"\\/") + 1);
        const int bytes = WideCharToMultiByte(
            CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr);
        owner->program.assign(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()),
                            &owner->program[0], bytes, nullptr, nullptr);
      }
      CloseHandle(process);
    }
    return true;
  }
  return false;
}

}  // namespace platform
