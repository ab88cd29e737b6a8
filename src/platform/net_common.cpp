#include "platform/net.h"

#include <cstdio>

namespace plat {

void DottedAddress(uint32_t address, char* out) {
  std::snprintf(out, 16, "%u.%u.%u.%u", (address >> 24) & 0xffu, (address >> 16) & 0xffu,
                (address >> 8) & 0xffu, address & 0xffu);
}

uint16_t FreeServerPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int32_t udp = UdpOpen(0);
    if (udp == kNoSocket) return 0;
    uint16_t port = LocalPort(udp);
    int32_t tcp = TcpListen(port);
    SocketClose(udp);
    if (tcp != kNoSocket) {
      SocketClose(tcp);
      return port;
    }
  }
  return 0;
}

}  // namespace plat
