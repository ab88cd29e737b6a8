#include "platform/net.h"

namespace plat {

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
