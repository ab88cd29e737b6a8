/*
 * Default session input and output straight on the link's socket, for communication objects that
 * do not override ReceiveSome or SendAll.
 */
#include "comm/comm.h"
#include "platform/net.h"

int TCPcomm::ReceiveSomeFromSocket(ConnectionInfo* link, void* buffer, int length, int timeoutMs) {
  int waited = plat::WaitReadable(link->socket, nullptr, timeoutMs);
  if (waited == plat::kWaitTimeout) return kNothingYet;
  if (waited == plat::kWaitError) return -1;
  int count = plat::SocketReceive(link->socket, buffer, length);
  return count < 0 ? -1 : count;
}

int TCPcomm::SendAllToSocket(ConnectionInfo* link, const void* data, int length, float seconds) {
  int waitMs = static_cast<int>(seconds * 1000.0f);
  // Less than a millisecond, such as 0.0005 s, truncates to 0 and is raised to 1.
  plat::SetSendTimeout(link->socket, waitMs > 0 ? waitMs : 1);
  return plat::SocketSendAll(link->socket, data, length) ? 1 : 0;
}
