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
#include <string>

namespace platform {
namespace {

// The two ends as /proc/net/tcp writes them: each address as the 32-bit word of its bytes in
// network order, read in this machine's order; ports in host order.
struct Ends {
  uint32_t clientAddress, serverAddress;
  unsigned clientPort, serverPort;
};

// The inode of the client's socket (local end = the client, remote end = us); 0 when not listed.
unsigned long InodeIn(const char* table, const Ends& ends, bool mapped) {
  std::ifstream rows(table);
  std::string line;
  std::getline(rows, line);  // the heading
  while (std::getline(rows, line)) {
    unsigned int local[4] = {}, remote[4] = {}, localPort, remotePort;
    unsigned long inode;
    int fields;
    if (mapped) {
      fields = std::sscanf(
          line.c_str(), " %*d: %8x%8x%8x%8x:%x %8x%8x%8x%8x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
          &local[0], &local[1], &local[2], &local[3], &localPort, &remote[0], &remote[1],
          &remote[2], &remote[3], &remotePort, &inode);
      // An IPv4 peer on an IPv6 socket: ::ffff:a.b.c.d.
      const uint32_t prefix = htonl(0xFFFFu);
      if (fields != 11 || local[0] != 0 || local[1] != 0 || local[2] != prefix || remote[0] != 0 ||
          remote[1] != 0 || remote[2] != prefix) {
        continue;
      }
    } else {
      fields = std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                           &local[3], &localPort, &remote[3], &remotePort, &inode);
      if (fields != 5) continue;
    }
    if (local[3] == ends.clientAddress && localPort == ends.clientPort &&
        remote[3] == ends.serverAddress && remotePort == ends.serverPort) {
      return inode;
    }
  }
  return 0;
}

bool HoldsSocket(const std::string& pid, unsigned long wanted) {
  const std::string folder = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode;
    found = std::sscanf(target, "socket:[%lu]", &inode) == 1 && inode == wanted;
  }
  ::closedir(fds);
  return found;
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

}  // namespace

bool FindConnectionOwner(SocketHandle s, ConnectionOwner* owner) {
  sockaddr_in server{}, client{};
  socklen_t serverLength = sizeof server, clientLength = sizeof client;
  const int fd = static_cast<int>(s);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&client), &clientLength) != 0 ||
      server.sin_family != AF_INET || client.sin_family != AF_INET) {
    return false;
  }
  const Ends ends{client.sin_addr.s_addr, server.sin_addr.s_addr, ntohs(client.sin_port),
                  ntohs(server.sin_port)};
  unsigned long inode = InodeIn("/proc/net/tcp", ends, false);
  if (inode == 0) inode = InodeIn("/proc/net/tcp6", ends, true);
  if (inode == 0) return false;  // not a connection of this computer (or of this namespace)
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!HoldsSocket(pid, inode)) continue;
    owner->processId = static_cast<uint32_t>(std::stoul(pid));
    owner->program = ProgramOf(pid);
    found = true;
  }
  ::closedir(proc);
  return found;
}

}  // namespace platform
