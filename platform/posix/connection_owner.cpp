// The client's end of a connection: /proc/net/tcp (and tcp6, for a client on a dual-stack socket)
// names its socket's inode, and the process holding it has a descriptor that links to it.
#include "platform/connection_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace platform {
namespace {

// The client's end as /proc/net/tcp writes it (local = the client, remote = us): each address as
// the 32-bit word of its bytes in network order, read in this machine's order; ports in host order.
using Ends = std::tuple<uint32_t, unsigned, uint32_t, unsigned>;

bool EndsOf(SocketHandle s, Ends* ends) {
  sockaddr_in server{}, client{};
  socklen_t serverLength = sizeof server, clientLength = sizeof client;
  const int fd = static_cast<int>(s);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&client), &clientLength) != 0 ||
      server.sin_family != AF_INET || client.sin_family != AF_INET) {
    return false;
  }
  *ends = Ends{client.sin_addr.s_addr, ntohs(client.sin_port), server.sin_addr.s_addr,
               ntohs(server.sin_port)};
  return true;
}

// Every IPv4 connection's ends with its socket's inode, from `table` (tcp6 when `mapped`: an IPv4
// peer on an IPv6 socket, ::ffff:a.b.c.d).
void ReadTable(const char* table, bool mapped, std::map<Ends, unsigned long>* inodes) {
  std::ifstream rows(table);
  std::string line;
  std::getline(rows, line);  // the heading
  const uint32_t prefix = htonl(0xFFFFu);
  while (std::getline(rows, line)) {
    unsigned int local[4] = {}, remote[4] = {}, localPort, remotePort;
    unsigned long inode;
    if (mapped) {
      if (std::sscanf(line.c_str(),
                      " %*d: %8x%8x%8x%8x:%x %8x%8x%8x%8x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                      &local[0], &local[1], &local[2], &local[3], &localPort, &remote[0],
                      &remote[1], &remote[2], &remote[3], &remotePort, &inode) != 11 ||
          local[0] != 0 || local[1] != 0 || local[2] != prefix || remote[0] != 0 ||
          remote[1] != 0 || remote[2] != prefix) {
        continue;
      }
    } else if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                           &local[3], &localPort, &remote[3], &remotePort, &inode) != 5) {
      continue;
    }
    // A socket no process holds any more (closed, waiting out its end) has inode 0.
    if (inode != 0) (*inodes)[Ends{local[3], localPort, remote[3], remotePort}] = inode;
  }
}

// The executable's file name; the process's short name (15 characters) where the link to its
// executable is not ours to read.
std::string ProgramOf(const std::string& pid) {
  char path[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), path, sizeof path - 1);
  if (n > 0) {
    const std::string full(path, static_cast<size_t>(n));
    return full.substr(full.find_last_of('/') + 1);
  }
  std::string name;
  std::ifstream comm("/proc/" + pid + "/comm");
  std::getline(comm, name);
  return name;
}

// The processes that hold the sockets `wanted` (inode to process).
std::map<unsigned long, ConnectionOwner> Holders(const std::map<unsigned long, bool>& wanted) {
  std::map<unsigned long, ConnectionOwner> holders;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (holders.size() < wanted.size()) {
    const dirent* process = ::readdir(proc);
    if (process == nullptr) break;
    const std::string pid = process->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) continue;  // gone, or another user's
    while (const dirent* entry = ::readdir(fds)) {
      char target[64];
      const ssize_t n =
          ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1 || wanted.count(inode) == 0 ||
          holders.count(inode) != 0) {
        continue;
      }
      holders[inode] = ConnectionOwner{static_cast<uint32_t>(std::stoul(pid)), ProgramOf(pid)};
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return holders;
}

}  // namespace

std::vector<ConnectionOwner> FindConnectionOwners(const std::vector<SocketHandle>& sockets) {
  std::vector<ConnectionOwner> owners(sockets.size());
  std::vector<Ends> ends(sockets.size());
  std::vector<bool> known(sockets.size());
  bool any = false;
  for (size_t i = 0; i < sockets.size(); ++i) {
    known[i] = EndsOf(sockets[i], &ends[i]);
    any = any || known[i];
  }
  if (!any) return owners;
  std::map<Ends, unsigned long> table;
  ReadTable("/proc/net/tcp", false, &table);
  ReadTable("/proc/net/tcp6", true, &table);
  std::vector<unsigned long> inodes(sockets.size(), 0);
  std::map<unsigned long, bool> wanted;
  for (size_t i = 0; i < sockets.size(); ++i) {
    const auto found = known[i] ? table.find(ends[i]) : table.end();
    // Not listed: not a connection of this computer (or of this network namespace).
    if (found == table.end()) continue;
    inodes[i] = found->second;
    wanted[found->second] = true;
  }
  if (wanted.empty()) return owners;
  const std::map<unsigned long, ConnectionOwner> holders = Holders(wanted);
  for (size_t i = 0; i < sockets.size(); ++i) {
    const auto found = holders.find(inodes[i]);
    if (inodes[i] != 0 && found != holders.end()) owners[i] = found->second;
  }
  return owners;
}

}  // namespace platform
