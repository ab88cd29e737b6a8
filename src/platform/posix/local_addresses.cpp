/*
 * Copies the IPv4 entries of the system's interface list into the caller's array, stopping when it
 * is full.
 */
#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace plat {

int LocalAddresses(uint32_t* out, int max) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return 0;
  int count = 0;
  for (ifaddrs* it = all; it != nullptr && count < max; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested first.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    out[count++] = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(all);
  return count;
}

}  // namespace plat
