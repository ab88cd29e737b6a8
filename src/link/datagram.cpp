#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/log.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/render_server.h"

namespace {

constexpr float kReceiveTimeout = 0.5f;

int RandomStartDelay() { return std::rand() % 3000; }
std::atomic<StartDelayFunction> startDelay{RandomStartDelay};

}  // namespace

void SetStartDelay(StartDelayFunction delay) {
  startDelay = delay != nullptr ? delay : RandomStartDelay;
}

void DatagramThread(ConnectionInfo* link) {
  RenderServer* server = static_cast<RenderServer*>(link->user);
  LogDebug("Entering UDP Thread\n");
  // Servers of a farm often start together; their first REGS should not.
  std::srand(plat::TickCount() ^ static_cast<unsigned>(server->port) << 16);
  server->DatagramLoop();
  LogDebug("Exiting UDP Thread\n");
}

bool RenderServer::LinkOpen() {
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  return managerLink.udpSocket != -1;
}

void RenderServer::DatagramLoop() {
  plat::SleepMs(static_cast<unsigned>(startDelay.load()()));
  while (LinkOpen()) {
    plat::SleepMs(0);
    if (managerTimer.state != kRegistered) RunRegistration();
    TCPcomm* current = comm.load();
    if (current == nullptr) return;
    ReceivePackets(current);
    RunKeepAlive();
  }
}

void RenderServer::ReceivePackets(TCPcomm* current) {
  for (;;) {
    // Received on a copy: the link's lock is not held while waiting, and a
    // shutdown may close the endpoint meanwhile.
    ConnectionInfo sender;
    {
      std::lock_guard<std::recursive_mutex> guard(linkLock);
      sender = managerLink;
    }
    int count = 0;
    if (current->ReceiveUDP(&sender, inPacket.bytes, kPacketSize, &count,
                            kReceiveTimeout) != 0) {
      return;
    }
    if (count == 0) return;
    if (count != kPacketSize) continue;
    {
      std::lock_guard<std::recursive_mutex> guard(linkLock);
      managerLink.address = sender.address;
      managerLink.remotePort = sender.remotePort;
      std::memcpy(managerLink.hostName, sender.hostName, sizeof managerLink.hostName);
    }
    LogPacket();
    HandlePacket(DecodePacket());
  }
}

void RenderServer::LogPacket() {
  char dotted[16];
  plat::DottedAddress(managerLink.address, dotted);
  const void* end = std::memchr(inPacket.bytes, 0, kPacketSize);
  int tagLength = end != nullptr
                      ? static_cast<int>(static_cast<const uint8_t*>(end) - inPacket.bytes)
                      : kPacketSize;
  LogDebug("Packet \"%.*s\" from %s (%s)\n", tagLength,
           reinterpret_cast<const char*>(inPacket.bytes), managerLink.hostName, dotted);
}

void RenderServer::HandlePacket(uint16_t code) {
  bool fromManagerSide = code < kFirstRendererCode;
  if (fromManagerSide && managerLink.address != managerAddress) return;
  // Each tag's own handling arrives with the renderer control.
  if (fromManagerSide && code != kCodeDown) ManagerHeardFrom();
}
