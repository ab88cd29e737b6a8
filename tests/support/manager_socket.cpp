#include "support/manager_socket.h"

#include <cstring>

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
