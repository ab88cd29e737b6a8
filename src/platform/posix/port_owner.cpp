#include "platform/port_owner.h"
#include "platform/posix/marked_start.h"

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

// Appends the whole file to text. False when it cannot be read.
bool AppendFile(const char* path, std::string& text) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char chunk[4096];
  size_t got;
  bool any = false;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    text.append(chunk, got);
    any = true;
  }
  std::fclose(file);
  // Even an empty table has its header line.
  return any;
}

// Takes the sockets that process pid holds out of wanted. False when its
// descriptors may not be read; a process that has gone holds none.
bool TakeHeldSockets(const char* pid, Inodes& wanted) {
  std::string dir = std::string("/proc/") + pid + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return errno != EACCES && errno != EPERM;
  bool readable = true;
  while (dirent* fd = readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    std::string link = dir + "/" + fd->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
      if (length < 0 && (errno == EACCES || errno == EPERM)) readable = false;
      continue;
    }
    target[length] = 0;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) wanted.erase(inode);
  }
  closedir(fds);
  return readable;
}

// Every process of the tree, until all that is wanted has been found.
bool TakeTreeSockets(const ProcessRecord& tree, Inodes& wanted) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool readable = true;
  while (dirent* process = readdir(processes)) {
    if (wanted.empty()) break;
    pid_t pid = static_cast<pid_t>(std::atoi(process->d_name));
    if (pid <= 0 || !InProcessTree(pid, tree)) continue;
    if (!TakeHeldSockets(process->d_name, wanted)) readable = false;
  }
  closedir(processes);
  return readable;
}

}  // namespace

bool PortOwnersNamed() { return true; }

PortOwner UdpPortOwner(uint32_t address, uint16_t port, const ProcessRecord& tree) {
  std::string table;
  if (!AppendFile("/proc/net/udp", table)) return PortOwner::kUnknown;
  // Absent where the system has no IPv6.
  table += '\n';
  AppendFile("/proc/net/udp6", table);
  return UdpPortOwnerInTable(table, address, port,
                             [&tree](Inodes& wanted) { return TakeTreeSockets(tree, wanted); });
}

uint64_t UdpSocketAt(uint32_t, uint16_t) { return kSocketUnknown; }

}  // namespace plat
