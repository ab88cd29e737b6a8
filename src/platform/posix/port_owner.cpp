#include "platform/port_owner.h"
#include "platform/posix/marked_start.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace plat {

namespace {

using Inodes = std::set<unsigned long>;

// The kernel prints each 32-bit word of an address as the number it is in
// memory, in network order.
bool V4Matches(const char* hex, uint32_t address) {
  uint32_t bound = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
  return bound == 0 || bound == htonl(address);
}

bool V6Matches(const char* hex, uint32_t address) {
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    char word[9] = {};
    std::memcpy(word, hex + 8 * i, 8);
    words[i] = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
  }
  if (words[0] != 0 || words[1] != 0) return false;
  // Every address, or the IPv4 address mapped (::ffff:a.b.c.d).
  if (words[2] == 0 && words[3] == 0) return true;
  return words[2] == htonl(0xFFFFu) && words[3] == htonl(address);
}

// The inodes of the sockets in one table bound to address:port. False when
// the table cannot be read.
bool BoundInodes(const char* table, bool v6, uint32_t address, uint16_t port, Inodes& out) {
  std::FILE* file = std::fopen(table, "r");
  if (file == nullptr) return false;
  char line[512];
  // The header line names the columns.
  bool read = std::fgets(line, sizeof line, file) != nullptr;
  while (read && std::fgets(line, sizeof line, file) != nullptr) {
    char hex[33] = {};
    unsigned boundPort = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %*s %*s %lu", hex,
                    &boundPort, &inode) != 3 ||
        boundPort != port || std::strlen(hex) != (v6 ? 32u : 8u)) {
      continue;
    }
    if (v6 ? V6Matches(hex, address) : V4Matches(hex, address)) out.insert(inode);
  }
  std::fclose(file);
  return read;
}

// Takes the sockets that process pid holds out of wanted. False when its
// descriptors may not be read; a process that has gone holds none.
bool TakeHeldSockets(const char* pid, Inodes& wanted) {
  std::string dir = std::string("/proc/") + pid + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return errno != EACCES && errno != EPERM;
  while (dirent* fd = readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    std::string link = dir + "/" + fd->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = 0;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) wanted.erase(inode);
  }
  closedir(fds);
  return true;
}

}  // namespace

bool PortOwnersNamed() { return true; }

PortOwner UdpPortOwner(uint32_t address, uint16_t port, const ProcessRecord& tree) {
  Inodes bound;
  if (!BoundInodes("/proc/net/udp", false, address, port, bound)) return PortOwner::kUnknown;
  // Absent where the system has no IPv6.
  BoundInodes("/proc/net/udp6", true, address, port, bound);
  if (bound.empty()) return PortOwner::kNone;
  // A socket on its way out may have lost its inode already.
  if (bound.count(0) != 0) return PortOwner::kOther;
  bool unreadable = false;
  if (DIR* processes = opendir("/proc")) {
    while (dirent* process = readdir(processes)) {
      pid_t pid = static_cast<pid_t>(std::atoi(process->d_name));
      if (bound.empty()) break;
      if (pid <= 0 || !InProcessTree(pid, tree)) continue;
      if (!TakeHeldSockets(process->d_name, bound)) unreadable = true;
    }
    closedir(processes);
  } else {
    return PortOwner::kUnknown;
  }
  if (bound.empty()) return PortOwner::kTree;
  return unreadable ? PortOwner::kUnknown : PortOwner::kOther;
}

}  // namespace plat
