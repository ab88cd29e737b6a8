// Which program of this machine sent a datagram: the owner of the local UDP
// socket that the datagram's source address and port name.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "platform/process.h"

namespace plat {

enum class PortOwner : uint8_t {
  kTree,     // held by the record's process or a process it started
  kOther,    // held on this machine, by no process of the record's tree
  kNone,     // no socket of this machine is bound there: not sent from here
  kUnknown,  // the system does not say who holds it
};

// The owner of the UDP socket bound to address:port (host byte order) on
// this machine, IPv4 or IPv6 (a socket bound to every address counts for
// each). A record's tree is its process, its process group and whatever
// carries its tree's mark on Linux, its Job Object on Windows; a record with
// neither stands for its process alone. kTree only when every socket bound
// there is the tree's.
PortOwner UdpPortOwner(uint32_t address, uint16_t port, const ProcessRecord& tree);

// The identity of the UDP socket bound where address:port (host order) is, as the kernel
// would deliver a datagram to it (its inode on Linux): kSocketNone when none is, kSocketUnknown
// where the system does not say (Windows, Wine, an unreadable table). Several sockets bound
// there (SO_REUSEADDR) have no one identity: kSocketUnknown too, as has one closing.
// An IPv6 socket counts as UdpPortOwner counts it. No process is looked at.
constexpr uint64_t kSocketNone = 0;
constexpr uint64_t kSocketUnknown = ~uint64_t{0};
uint64_t UdpSocketAt(uint32_t address, uint16_t port);

// Takes the inodes of the sockets that the tree's processes hold out of
// wanted; false when the descriptors of one of them may not be read.
using TreeSocketTaker = std::function<bool(std::set<unsigned long>& wanted)>;

// What a socket table in the text of /proc leaves out.
struct UdpTableFacts {
  // The inodes of the IPv6 sockets that take no IPv4 datagram (IPV6_V6ONLY):
  // they hold no IPv4 address, not even bound to every address.
  std::set<unsigned long> v6Only;
  // The user whose sockets alone the tree may hold (the uid column); -1: any.
  int64_t treeUid = -1;
};

// UdpPortOwner's verdict on a socket table in the text of Linux's
// /proc/net/udp and /proc/net/udp6 (either or both, header lines included),
// with takeTreeSockets in place of the tree's descriptors in /proc. A socket
// of another user than facts.treeUid makes it kOther without asking
// takeTreeSockets; then a socket whose holder cannot be told (one closing,
// with inode 0, or one that only unreadable descriptors may hold) makes it
// kUnknown.
PortOwner UdpPortOwnerInTable(const std::string& table, uint32_t address, uint16_t port,
                              const TreeSocketTaker& takeTreeSockets,
                              const UdpTableFacts& facts = UdpTableFacts());

// False where the system does not name the owners of sockets: UdpPortOwner
// then gives kUnknown whatever the port. Wine keeps a socket's descriptor in
// its own server, and its table names an owner only while the program holds
// the descriptor for a call; its answers would come and go.
bool PortOwnersNamed();

}  // namespace plat
