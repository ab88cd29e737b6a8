#include "platform/local_addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

namespace plat {

namespace {

// The adapter list grows between the size query and the read on a busy
// machine: a few tries with the size the last one asked for.
constexpr int kTries = 3;

int CopyAdapterAddresses(const IP_ADAPTER_ADDRESSES* adapter, uint32_t* out, int max) {
  int count = 0;
  for (; adapter != nullptr; adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr && count < max; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      out[count++] = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    }
  }
  return count;
}

}  // namespace

int LocalAddresses(uint32_t* out, int max) {
  ULONG size = 16 * 1024;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::vector<unsigned char> buffer(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ULONG result = GetAdaptersAddresses(AF_INET, flags, nullptr, first, &size);
    if (result == ERROR_BUFFER_OVERFLOW) continue;
    if (result != NO_ERROR) return 0;
    return CopyAdapterAddresses(first, out, max);
  }
  return 0;
}

}  // namespace plat
