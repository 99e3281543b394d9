// The client's end of a connection, from the system's table of TCP connections with their owners'
// process ids. Apart from the rest of the network code so that only the programs that ask import
// the IP helper library, not the plug-ins.
#include "platform/connection_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <iphlpapi.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace platform {
namespace {

std::string ProgramOf(DWORD pid) {
  std::string program;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return program;
  wchar_t path[MAX_PATH];
  DWORD length = MAX_PATH;
  if (QueryFullProcessImageNameW(process, 0, path, &length)) {
    const std::wstring full(path, length);
    const std::wstring name = full.substr(full.find_last_of(L"\\/") + 1);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()),
                                          nullptr, 0, nullptr, nullptr);
    program.assign(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()), &program[0], bytes,
                        nullptr, nullptr);
  }
  CloseHandle(process);
  return program;
}

}  // namespace

std::vector<ConnectionOwner> FindConnectionOwners(const std::vector<SocketHandle>& sockets) {
  std::vector<ConnectionOwner> owners(sockets.size());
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
  if (result != NO_ERROR) return owners;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  std::map<DWORD, std::string> programs;  // one look at each process
  for (size_t i = 0; i < sockets.size(); ++i) {
    sockaddr_in server{}, client{};
    int serverLength = sizeof server, clientLength = sizeof client;
    const SOCKET socket = static_cast<SOCKET>(sockets[i]);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&client), &clientLength) != 0 ||
        server.sin_family != AF_INET || client.sin_family != AF_INET) {
      continue;
    }
    for (DWORD row = 0; row < table->dwNumEntries; ++row) {
      const MIB_TCPROW_OWNER_PID& entry = table->table[row];
      // The client's row: its local end is the client, its remote end us. Ports sit in the low 16
      // bits, in network order. A system that keeps the owner to itself says process 0.
      if (entry.dwLocalAddr != client.sin_addr.s_addr ||
          entry.dwRemoteAddr != server.sin_addr.s_addr ||
          static_cast<u_short>(entry.dwLocalPort) != client.sin_port ||
          static_cast<u_short>(entry.dwRemotePort) != server.sin_port || entry.dwOwningPid == 0) {
        continue;
      }
      const auto known = programs.find(entry.dwOwningPid);
      owners[i].processId = entry.dwOwningPid;
      owners[i].program = known != programs.end()
                              ? known->second
                              : (programs[entry.dwOwningPid] = ProgramOf(entry.dwOwningPid));
      break;
    }
  }
  return owners;
}

}  // namespace platform
