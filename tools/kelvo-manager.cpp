// A stand-in for the farm's manager on the datagram side: sends one packet to
// a server, or prints the packets that reach a port. Operators use it to poke
// a server by hand; the tests use it as the server's peer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/packet.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace {

int Usage() {
  std::printf(
      "Usage: kelvo-manager free-port\n"
      "       kelvo-manager send <host> <port> <TAG> [value]\n"
      "       kelvo-manager listen <port> <seconds>\n");
  return 2;
}

// A port free for both UDP and TCP, as the server binds both.
int FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int32_t udp = plat::UdpOpen(0);
    if (udp == plat::kNoSocket) return 1;
    uint16_t port = plat::LocalPort(udp);
    int32_t tcp = plat::TcpListen(port);
    plat::SocketClose(udp);
    if (tcp != plat::kNoSocket) {
      plat::SocketClose(tcp);
      std::printf("%u\n", port);
      return 0;
    }
  }
  return 1;
}

int Send(const char* host, int port, const char* tag, int32_t value) {
  uint32_t networkOrder = 0;
  if (std::strlen(tag) != 4 || !plat::ResolveHostName(host, &networkOrder)) return Usage();
  uint32_t address = plat::NetworkToHost32(networkOrder);
  int32_t socket = plat::UdpOpen(0);
  if (socket == plat::kNoSocket) return 1;
  Packet packet;
  BuildPacket(packet, tag, nullptr, 0, value);
  int sent = plat::DatagramSend(socket, packet.bytes, kPacketSize, address,
                                static_cast<uint16_t>(port));
  plat::SocketClose(socket);
  if (sent != kPacketSize) return 1;
  std::printf("Sent %s %d\n", tag, value);
  return 0;
}

int Listen(int port, int seconds) {
  int32_t socket = plat::UdpOpen(static_cast<uint16_t>(port));
  if (socket == plat::kNoSocket) return 1;
  uint32_t deadline = plat::TickCount() + static_cast<uint32_t>(seconds) * 1000u;
  for (;;) {
    int left = static_cast<int>(deadline - plat::TickCount());
    if (left <= 0) break;
    if (plat::WaitReadable(socket, nullptr, left) != plat::kWaitReady) continue;
    Packet packet;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    int n = plat::DatagramReceive(socket, packet.bytes, kPacketSize, &from, &fromPort);
    if (n != kPacketSize) continue;
    char dotted[16];
    plat::DottedAddress(from, dotted);
    bool damaged = PacketChecksum(packet) != StoredChecksum(packet);
    std::printf("%.4s %d from %s:%u%s\n", reinterpret_cast<char*>(packet.bytes),
                PacketValue(packet), dotted, fromPort, damaged ? " (bad checksum)" : "");
    std::fflush(stdout);
  }
  plat::SocketClose(socket);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!plat::NetStartup()) return 1;
  int result = -1;
  if (argc == 2 && std::strcmp(argv[1], "free-port") == 0) {
    result = FreePort();
  } else if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "send") == 0) {
    result = Send(argv[2], std::atoi(argv[3]), argv[4], argc == 6 ? std::atoi(argv[5]) : 0);
  } else if (argc == 4 && std::strcmp(argv[1], "listen") == 0) {
    result = Listen(std::atoi(argv[2]), std::atoi(argv[3]));
  } else {
    result = Usage();
  }
  plat::NetCleanup();
  return result;
}
