/*
 * Address conversion, whole-buffer sends and a free-port search, written once for both systems on
 * top of the socket calls that each platform supplies; only the socket headers differ.
 */
#include "platform/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdio>
#include <cstring>

namespace plat {

int ResolveHostName(const char* name, uint32_t* networkOrder) {
  if (name == nullptr || name[0] == 0) return 0;
  in_addr dotted;
  // Dotted text is settled here, so a numeric address never waits for a name server.
  if (inet_pton(AF_INET, name, &dotted) == 1) {
    *networkOrder = dotted.s_addr;
    return 1;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // One socket type keeps the same address from being listed once per type; only the first result
  // is used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  *networkOrder = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return 1;
}

uint32_t HostToNetwork32(uint32_t value) { return htonl(value); }
uint32_t NetworkToHost32(uint32_t value) { return ntohl(value); }
uint16_t HostToNetwork16(uint16_t value) { return htons(value); }
uint16_t NetworkToHost16(uint16_t value) { return ntohs(value); }

void DottedAddress(uint32_t address, char* out) {
  std::snprintf(out, 16, "%u.%u.%u.%u", (address >> 24) & 0xffu, (address >> 16) & 0xffu,
                (address >> 8) & 0xffu, address & 0xffu);
}

int SocketSendAll(int32_t socket, const void* data, int length) {
  const uint8_t* at = static_cast<const uint8_t*>(data);
  while (length > 0) {
    int sent = SocketSend(socket, at, length);
    // Earlier parts may already be out when this gives 0.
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
    // UDP stays bound until TCP has been tried, so the next attempt's port comes from a fresh
    // choice.
    SocketClose(udp);
    if (tcp != kNoSocket) {
      SocketClose(tcp);
      return port;
    }
  }
  return 0;
}

}  // namespace plat
