#include "platform/port_owner.h"
#include "platform/posix/marked_start.h"
#include "platform/udp_rows.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace plat {

namespace {

using Inodes = std::set<unsigned long>;

// More than any table of a machine's UDP sockets: a larger one is not read.
constexpr size_t kTableBytesMax = 32u << 20;
// The replies for one port: a few sockets, or a few thousand with
// SO_REUSEPORT; more is not believed.
constexpr size_t kDiagBytesMax = 4u << 20;
constexpr int kDiagWaitMs = 200;

// Appends the whole file to text. False when it cannot be read or is larger
// than any socket table.
bool AppendFile(const char* path, std::string& text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[16384];
  size_t taken = 0;
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    if (got < 0) continue;
    taken += static_cast<size_t>(got);
    if (taken > kTableBytesMax) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  // Even an empty table has its header line.
  return got == 0 && taken > 0;
}

// The rows of /proc/net/udp and udp6, which do not tell a v6-only socket.
bool ProcRows(std::vector<UdpRow>& rows) {
  std::string table;
  if (!AppendFile("/proc/net/udp", table)) return false;
  table += '\n';
  // Absent where the system has no IPv6.
  AppendFile("/proc/net/udp6", table);
  rows = ParseUdpTable(table);
  return true;
}

// The UDP sockets of one family bound to port, from sock_diag. False when
// the kernel does not answer in full.
bool DiagRows(int fd, uint8_t family, uint16_t port, std::vector<UdpRow>& rows) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask;
  std::memset(&ask, 0, sizeof ask);
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = family;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_UDP;
  ask.request.idiag_states = ~0u;
  // The kernel passes over the sockets of other ports itself.
  ask.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof ask)) return false;
  // Larger than any one message of a dump; a cut one would hide sockets.
  std::vector<nlmsghdr> space(65536 / sizeof(nlmsghdr));
  char* buffer = reinterpret_cast<char*>(space.data());
  size_t taken = 0;
  for (;;) {
    iovec part{buffer, space.size() * sizeof(nlmsghdr)};
    msghdr received;
    std::memset(&received, 0, sizeof received);
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    ssize_t got = recvmsg(fd, &received, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || (received.msg_flags & MSG_TRUNC) != 0) return false;
    taken += static_cast<size_t>(got);
    if (taken > kDiagBytesMax) return false;
    int left = static_cast<int>(got);
    for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer);
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != family) continue;
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (socket->idiag_family != family) continue;
      UdpRow row;
      row.v6 = family == AF_INET6;
      std::memcpy(row.words, socket->id.idiag_src, sizeof row.words);
      row.port = ntohs(socket->id.idiag_sport);
      row.uid = socket->idiag_uid;
      row.inode = socket->idiag_inode;
      int attributesLength =
          static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      const rtattr* attribute = reinterpret_cast<const rtattr*>(
          reinterpret_cast<const char*>(socket) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
      // Without the attribute (an old kernel) it takes IPv4 too, the safer
      // reading: more sockets there, never fewer.
      for (; RTA_OK(attribute, attributesLength);
           attribute = RTA_NEXT(attribute, attributesLength)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
          row.v6Only = *static_cast<const uint8_t*>(RTA_DATA(attribute)) != 0;
        }
      }
      if (row.port == port) rows.push_back(row);
    }
  }
}

// The sockets bound to port: sock_diag, else the tables of /proc, which
// cannot tell a v6-only socket and list every port.
bool RowsOf(uint16_t port, std::vector<UdpRow>& rows) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd >= 0) {
    timeval limit{0, kDiagWaitMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Without its IPv6 half a dual-stack socket would go unseen: /proc then.
    std::vector<UdpRow> v6;
    bool read = DiagRows(fd, AF_INET, port, rows) && DiagRows(fd, AF_INET6, port, v6);
    rows.insert(rows.end(), v6.begin(), v6.end());
    close(fd);
    if (read) return true;
    rows.clear();
  }
  return ProcRows(rows);
}

// Takes the sockets that process pid holds out of wanted. False when its
// descriptors may not be read; a process that has gone holds none.
bool TakeHeldSockets(const char* pid, Inodes& wanted) {
  std::string dir = std::string("/proc/") + pid + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return errno != EACCES && errno != EPERM;
  bool readable = true;
  while (!wanted.empty()) {
    dirent* fd = readdir(fds);
    if (fd == nullptr) break;
    if (fd->d_name[0] == '.') continue;
    char target[64];
    ssize_t length = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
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

// When process pid (a name in /proc) started, in clock ticks since boot; 0
// when unknown.
unsigned long long StartTicks(int procDir, const char* pid) {
  std::string path = std::string(pid) + "/stat";
  int fd = openat(procDir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = 0;
  // The name in parentheses may hold anything; the fields follow its end.
  const char* field = std::strrchr(text, ')');
  if (field == nullptr) return 0;
  unsigned long long ticks = 0;
  if (std::sscanf(field + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                             "%*d %*d %llu",
                  &ticks) != 1) {
    return 0;
  }
  return ticks;
}

// True when process pid is known to have started before ticks (0: never).
bool StartedBefore(int procDir, const char* pid, unsigned long long ticks) {
  if (ticks == 0) return false;
  unsigned long long started = StartTicks(procDir, pid);
  return started != 0 && started < ticks;
}

// The tree's processes, the cheapest to find first: the record's process,
// then its group; the environment of a process is read only when neither
// holds everything, and only of processes of the server's own user.
bool TakeTreeSockets(const ProcessRecord& tree, Inodes& wanted) {
  if (tree.process == 0) return true;
  const pid_t root = static_cast<pid_t>(tree.process);
  bool readable = true;
  if (!tree.exited) readable = TakeHeldSockets(std::to_string(root).c_str(), wanted);
  const uid_t own = geteuid();
  for (int pass = 0; pass < 2 && !wanted.empty(); ++pass) {
    if (pass == 1 && tree.tree == 0) break;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    // The mark is inherited from the record's process, so whatever carries
    // it started since; a reaped record's start is not known any more.
    unsigned long long treeStart =
        pass == 1 && !tree.exited ? StartTicks(dirfd(processes), std::to_string(root).c_str())
                                  : 0;
    while (!wanted.empty()) {
      dirent* process = readdir(processes);
      if (process == nullptr) break;
      pid_t pid = static_cast<pid_t>(std::atoi(process->d_name));
      if (pid <= 0 || (pid == root && !tree.exited)) continue;
      bool inGroup = getpgid(pid) == root;
      if (pass == 0 ? !inGroup : inGroup) continue;
      if (pass == 1) {
        struct stat info;
        if (fstatat(dirfd(processes), process->d_name, &info, 0) != 0 || info.st_uid != own ||
            StartedBefore(dirfd(processes), process->d_name, treeStart) ||
            !InProcessTree(pid, tree)) {
          continue;
        }
      }
      if (!TakeHeldSockets(process->d_name, wanted)) readable = false;
    }
    closedir(processes);
  }
  return readable;
}

}  // namespace

bool PortOwnersNamed() { return true; }

PortOwner UdpPortOwner(uint32_t address, uint16_t port, const ProcessRecord& tree) {
  std::vector<UdpRow> rows;
  if (!RowsOf(port, rows)) return PortOwner::kUnknown;
  return UdpPortOwnerOfRows(rows, address, port, static_cast<int64_t>(geteuid()),
                            [&tree](Inodes& wanted) { return TakeTreeSockets(tree, wanted); });
}

uint64_t UdpSocketAt(uint32_t address, uint16_t port) {
  std::vector<UdpRow> rows;
  if (!RowsOf(port, rows)) return kSocketUnknown;
  return UdpSocketOfRows(rows, address, port);
}

}  // namespace plat
