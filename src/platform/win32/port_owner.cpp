#include "platform/port_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace plat {

namespace {

// The table grows between the size query and the read on a busy machine: a
// few tries with the size the last one asked for.
constexpr int kTries = 3;

// The owners' process ids of the sockets bound to address:port in one table
// (family AF_INET or AF_INET6). False when the table cannot be read.
template <typename Table, typename Matches>
bool BoundOwners(ULONG family, uint16_t port, Matches matches, std::vector<DWORD>& owners) {
  DWORD size = 0;
  std::vector<unsigned char> buffer;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < kTries && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size > 0 ? size : 1);
    result = GetExtendedUdpTable(buffer.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
  }
  if (result != NO_ERROR) return false;
  const Table* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || !matches(row)) continue;
    owners.push_back(row.dwOwningPid);
  }
  return true;
}

bool InTree(DWORD pid, const ProcessRecord& record) {
  if (record.process == 0) return false;
  // The record's handle keeps its process's id from passing to another.
  if (pid == record.processId) return true;
  if (record.tree == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (process == nullptr) process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  BOOL in = FALSE;
  bool found = IsProcessInJob(process, reinterpret_cast<HANDLE>(record.tree), &in) && in;
  CloseHandle(process);
  return found;
}

bool AnyV4(const MIB_UDPROW_OWNER_PID& row) { return row.dwLocalAddr == 0; }

// A socket of this process, bound and not used yet, must show the process as
// its owner.
bool ProbeOwners() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool named = false;
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in bound;
  std::memset(&bound, 0, sizeof bound);
  bound.sin_family = AF_INET;
  int length = sizeof bound;
  if (probe != INVALID_SOCKET &&
      bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    std::vector<DWORD> owners;
    named = BoundOwners<MIB_UDPTABLE_OWNER_PID>(AF_INET, ntohs(bound.sin_port), AnyV4, owners) &&
            owners.size() == 1 && owners[0] == GetCurrentProcessId();
  }
  if (probe != INVALID_SOCKET) closesocket(probe);
  WSACleanup();
  return named;
}

}  // namespace

bool PortOwnersNamed() {
  static const bool named = ProbeOwners();
  return named;
}

PortOwner UdpPortOwner(uint32_t address, uint16_t port, const ProcessRecord& tree) {
  if (!PortOwnersNamed()) return PortOwner::kUnknown;
  const DWORD wanted = htonl(address);
  std::vector<DWORD> owners;
  auto v4 = [wanted](const MIB_UDPROW_OWNER_PID& row) {
    return row.dwLocalAddr == 0 || row.dwLocalAddr == wanted;
  };
  if (!BoundOwners<MIB_UDPTABLE_OWNER_PID>(AF_INET, port, v4, owners)) {
    return PortOwner::kUnknown;
  }
  auto v6 = [wanted](const MIB_UDP6ROW_OWNER_PID& row) {
    static const unsigned char kAny[16] = {};
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(mapped + 12, &wanted, 4);
    return std::memcmp(row.ucLocalAddr, kAny, 16) == 0 ||
           std::memcmp(row.ucLocalAddr, mapped, 16) == 0;
  };
  // Absent where the system has no IPv6.
  BoundOwners<MIB_UDP6TABLE_OWNER_PID>(AF_INET6, port, v6, owners);
  if (owners.empty()) return PortOwner::kNone;
  for (DWORD pid : owners) {
    // No process of its own holds a socket as the idle process: a system
    // that fills no owners in.
    if (pid == 0) return PortOwner::kUnknown;
    if (!InTree(pid, tree)) return PortOwner::kOther;
  }
  return PortOwner::kTree;
}

// The table names a socket by its owner's process id alone, which another
// socket of the same process shares: no identity.
uint64_t UdpSocketAt(uint32_t, uint16_t) { return kSocketUnknown; }

}  // namespace plat
