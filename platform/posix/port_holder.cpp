// Which process listens on a port: /proc/net/tcp names the listening socket's inode, and the
// process holding it has a descriptor that links to it.
#include "platform/port_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace platform {
namespace {

// The inodes of the sockets listening on `port` in /proc/net/tcp (state 0A is LISTEN), and
// whether one of them is another user's (the table names each socket's user).
std::vector<unsigned long> ListeningInodes(uint16_t port, bool* otherUser) {
  std::vector<unsigned long> inodes;
  *otherUser = false;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned int address, localPort, remoteAddress, remotePort, state;
    unsigned long inode, user;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %lu %*u %lu", &address,
                    &localPort, &remoteAddress, &remotePort, &state, &user, &inode) == 7 &&
        state == 0x0A && localPort == port) {
      inodes.push_back(inode);
      *otherUser = *otherUser || user != static_cast<unsigned long>(::geteuid());
    }
  }
  return inodes;
}

// Whether process `pid` has one of the sockets open.
bool HoldsSocket(const std::string& pid, const std::vector<unsigned long>& inodes) {
  const std::string folder = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(fds)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode;
    if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
    for (unsigned long wanted : inodes) found = found || inode == wanted;
    if (found) break;
  }
  ::closedir(fds);
  return found;
}

}  // namespace

PortHolder FindPortHolder(uint16_t port) {
  PortHolder holder;
  const std::vector<unsigned long> inodes = ListeningInodes(port, &holder.otherUser);
  holder.listening = !inodes.empty();
  if (!holder.listening) return holder;
  // Our own process first: the common answer, and the cheapest.
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> candidates{self};
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const std::string name = entry->d_name;
      if (name != self && name.find_first_not_of("0123456789") == std::string::npos) {
        candidates.push_back(name);
      }
    }
    ::closedir(proc);
  }
  for (const std::string& pid : candidates) {
    if (!HoldsSocket(pid, inodes)) continue;
    holder.processId = static_cast<uint32_t>(std::stoul(pid));
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, holder.program);
    break;
  }
  return holder;
}

}  // namespace platform
