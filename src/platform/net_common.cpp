#include "platform/net.h"

#include <cstdio>

namespace plat {

void DottedAddress(uint32_t address, char* out) {
  std::snprintf(out, 16, "%u.%u.%u.%u", (address >> 24) & 0xffu, (address >> 16) & 0xffu,
                (address >> 8) & 0xffu, address & 0xffu);
}

int SocketSendAll(int32_t socket, const void* data, int length) {
  const uint8_t* at = static_cast<const uint8_t*>(data);
  while (length > 0) {
    int sent = SocketSend(socket, at, length);
    if (sent <= 0) return 0;
    at += sent;
    length -= sent;
  }
  return 1;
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
