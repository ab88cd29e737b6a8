#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/net.h"
#include "platform/port_owner.h"
#include "platform/udp_rows.h"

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

bool V4Matches(uint32_t bound, uint32_t address) {
  return bound == 0 || bound == HostToNetwork32(address);
}

bool V6Matches(const UdpRow& row, uint32_t address) {
  // Such a socket holds IPv6 addresses alone, even bound to every address.
  if (row.v6Only) return false;
  const uint32_t* words = row.words;
  if (words[0] != 0 || words[1] != 0) return false;
  // Every address, or the IPv4 address mapped (::ffff:a.b.c.d).
  if (words[2] == 0 && words[3] == 0) return true;
  return words[2] == HostToNetwork32(0xFFFFu) && words[3] == HostToNetwork32(address);
}

std::vector<UdpRow> RowsAt(const std::vector<UdpRow>& rows, uint32_t address, uint16_t port) {
  std::vector<UdpRow> at;
  for (const UdpRow& row : rows) {
    if (HoldsEndpoint(row, address, port)) at.push_back(row);
  }
  return at;
}

}  // namespace

std::vector<UdpRow> ParseUdpTable(const std::string& table) {
  std::vector<UdpRow> rows;
  size_t from = 0;
  while (from < table.size()) {
    size_t end = table.find('\n', from);
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(from, end - from);
    from = end + 1;
    char hex[33] = {};
    unsigned port = 0;
    unsigned uid = 0;
    unsigned long inode = 0;
    int uidAt = 0;
    int inodeAt = 0;
    if (std::sscanf(line.c_str(), " %*u: %32[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %n%u %*s %n%lu", hex,
                    &port, &uidAt, &uid, &inodeAt, &inode) != 4 ||
        port > 0xFFFF) {
      continue;
    }
    // scanf takes "-5" for a number, wrapped: the kernel writes digits only.
    if (!std::isdigit(static_cast<unsigned char>(line[static_cast<size_t>(uidAt)])) ||
        !std::isdigit(static_cast<unsigned char>(line[static_cast<size_t>(inodeAt)]))) {
      continue;
    }
    // The width of an address tells the two tables apart.
    size_t width = std::strlen(hex);
    if (width != 8 && width != 32) continue;
    UdpRow row;
    row.v6 = width == 32;
    for (size_t i = 0; i < width / 8; ++i) row.words[i] = Word(hex + 8 * i);
    row.port = static_cast<uint16_t>(port);
    row.uid = uid;
    row.inode = inode;
    rows.push_back(row);
  }
  return rows;
}

bool HoldsEndpoint(const UdpRow& row, uint32_t address, uint16_t port) {
  if (row.port != port) return false;
  return row.v6 ? V6Matches(row, address) : V4Matches(row.words[0], address);
}

PortOwner UdpPortOwnerOfRows(const std::vector<UdpRow>& rows, uint32_t address, uint16_t port,
                             int64_t treeUid, const TreeSocketTaker& takeTreeSockets) {
  std::vector<UdpRow> at = RowsAt(rows, address, port);
  if (at.empty()) return PortOwner::kNone;
  Inodes bound;
  for (const UdpRow& row : at) {
    // The tree runs as the server's user: another's socket is not the
    // tree's, whoever holds it now, and needs no look at any process.
    if (treeUid >= 0 && row.uid != static_cast<uint64_t>(treeUid)) return PortOwner::kOther;
    bound.insert(row.inode);
  }
  // A socket on its way out may have lost its inode already: no descriptor
  // names it any more.
  if (bound.count(0) != 0) return PortOwner::kUnknown;
  bool readable = takeTreeSockets(bound);
  if (bound.empty()) return PortOwner::kTree;
  return readable ? PortOwner::kOther : PortOwner::kUnknown;
}

uint64_t UdpSocketOfRows(const std::vector<UdpRow>& rows, uint32_t address, uint16_t port) {
  std::vector<UdpRow> at = RowsAt(rows, address, port);
  if (at.empty()) return kSocketNone;
  if (at.size() > 1 || at[0].inode == 0) return kSocketUnknown;
  return at[0].inode;
}

PortOwner UdpPortOwnerInTable(const std::string& table, uint32_t address, uint16_t port,
                              const TreeSocketTaker& takeTreeSockets,
                              const UdpTableFacts& facts) {
  std::vector<UdpRow> rows = ParseUdpTable(table);
  for (UdpRow& row : rows) row.v6Only = row.v6 && facts.v6Only.count(row.inode) != 0;
  return UdpPortOwnerOfRows(rows, address, port, facts.treeUid, takeTreeSockets);
}

}  // namespace plat
