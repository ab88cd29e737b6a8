#include "support/manager_socket.h"

#include <cstring>

#include "comm/comm_fixture.h"
#include "link/config_block.h"
#include "platform/net.h"
#include "platform/platform.h"

bool ReceiveAnsweringPings(int32_t manager, Packet& packet, int timeoutMs,
                           const std::function<void()>& answerPing) {
  uint32_t start = plat::TickCount();
  for (;;) {
    int left = timeoutMs - static_cast<int>(plat::TickCount() - start);
    if (left <= 0 || plat::WaitReadable(manager, nullptr, left) != plat::kWaitReady) {
      return false;
    }
    uint32_t from = 0;
    uint16_t fromPort = 0;
    if (plat::DatagramReceive(manager, packet.bytes, kPacketSize, &from, &fromPort) !=
        kPacketSize) {
      continue;
    }
    if (std::memcmp(packet.bytes, "PING", 4) == 0) {
      answerPing();
      continue;
    }
    return true;
  }
}

Confirmation ConfirmRegistration(uint16_t serverPort, int patienceMs) {
  Confirmation seen;
  int32_t socket = ConnectWithin(serverPort, patienceMs);
  seen.connected = socket != plat::kNoSocket;
  if (!seen.connected) return seen;
  seen.asked = SendBytes(socket, "GSCB", 4);
  uint8_t block[kConfigurationBlockSize];
  while (seen.asked && seen.blockBytes < kConfigurationBlockSize) {
    int n = plat::SocketReceive(socket, block + seen.blockBytes,
                                kConfigurationBlockSize - seen.blockBytes);
    if (n <= 0) break;
    seen.blockBytes += n;
  }
  seen.exited = seen.asked && SendBytes(socket, "EXIT", 4);
  plat::SocketClose(socket);
  return seen;
}
