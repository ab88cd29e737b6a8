#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/net.h"
#include "platform/port_owner.h"

namespace plat {

namespace {

using Inodes = std::set<unsigned long>;

// The kernel prints each 32-bit word of an address as the number it is in
// memory, in network order.
uint32_t Word(const char* hex) {
  char word[9] = {};
  std::memcpy(word, hex, 8);
  return static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
}

bool V4Matches(const char* hex, uint32_t address) {
  uint32_t bound = Word(hex);
  return bound == 0 || bound == HostToNetwork32(address);
}

bool V6Matches(const char* hex, uint32_t address) {
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) words[i] = Word(hex + 8 * i);
  if (words[0] != 0 || words[1] != 0) return false;
  // Every address, or the IPv4 address mapped (::ffff:a.b.c.d).
  if (words[2] == 0 && words[3] == 0) return true;
  return words[2] == HostToNetwork32(0xFFFFu) && words[3] == HostToNetwork32(address);
}

// The inodes of the table's sockets bound to address:port; the width of an
// address tells the two tables apart, and a header line matches nothing.
Inodes BoundInodes(const std::string& table, uint32_t address, uint16_t port) {
  Inodes bound;
  size_t from = 0;
  while (from < table.size()) {
    size_t end = table.find('\n', from);
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(from, end - from);
    from = end + 1;
    char hex[33] = {};
    unsigned boundPort = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*u: %32[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %*s %*s %lu",
                    hex, &boundPort, &inode) != 3 ||
        boundPort != port) {
      continue;
    }
    size_t width = std::strlen(hex);
    bool matches = width == 8 ? V4Matches(hex, address) : width == 32 && V6Matches(hex, address);
    if (matches) bound.insert(inode);
  }
  return bound;
}

}  // namespace

PortOwner UdpPortOwnerInTable(const std::string& table, uint32_t address, uint16_t port,
                              const TreeSocketTaker& takeTreeSockets) {
  Inodes bound = BoundInodes(table, address, port);
  if (bound.empty()) return PortOwner::kNone;
  // A socket on its way out may have lost its inode already: no descriptor
  // names it any more.
  if (bound.count(0) != 0) return PortOwner::kUnknown;
  bool readable = takeTreeSockets(bound);
  if (bound.empty()) return PortOwner::kTree;
  return readable ? PortOwner::kOther : PortOwner::kUnknown;
}

}  // namespace plat
