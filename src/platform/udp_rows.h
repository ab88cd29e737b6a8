// The UDP sockets of this machine as its socket tables list them, whichever
// way they were read (Linux: /proc/net/udp and udp6, or sock_diag).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/port_owner.h"

namespace plat {

struct UdpRow {
  // The bound address as the socket holds it: one word (IPv4) or four, each
  // in network order.
  uint32_t words[4] = {};
  bool v6 = false;
  bool v6Only = false;  // IPv6 that takes no IPv4 datagram (IPV6_V6ONLY)
  uint16_t port = 0;
  uint32_t uid = 0;
  unsigned long inode = 0;
};

// The sockets that the text of /proc/net/udp or udp6 lists, each line its
// own; a line that names no socket is passed over.
std::vector<UdpRow> ParseUdpTable(const std::string& table);

// True when a datagram from address:port (IPv4, host order) may have left
// through the socket, as the kernel delivers one the other way.
bool HoldsEndpoint(const UdpRow& row, uint32_t address, uint16_t port);

// UdpPortOwnerInTable's verdict on rows already read.
PortOwner UdpPortOwnerOfRows(const std::vector<UdpRow>& rows, uint32_t address, uint16_t port,
                             int64_t treeUid, const TreeSocketTaker& takeTreeSockets);

// UdpSocketAt's answer on rows already read.
uint64_t UdpSocketOfRows(const std::vector<UdpRow>& rows, uint32_t address, uint16_t port);

}  // namespace plat
