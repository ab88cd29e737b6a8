#include <cstdio>
#include <cstring>

#include "env/log.h"
#include "server/render_server.h"
#include "server/start_report.h"

FrameResult lastCompleteResult = {};
FrameResult lastErrorResult = {};

namespace {
constexpr int kSendTries = 3;
constexpr float kSendTimeout = 5.0f;
}  // namespace

int RenderServer::TrySend(ConnectionInfo& link, const Packet& packet) {
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    TCPcomm* current = comm.load();
    if (current == nullptr) return 0;
    int sent = 0;
    if (current->SendUDP(&link, packet.bytes, kPacketSize, &sent, kSendTimeout) != 0) {
      return 0;
    }
    if (sent == kPacketSize) return 1;
  }
  return 0;
}

int RenderServer::SendToManager(uint16_t tagIndex, const void* payload,
                                uint16_t length, int32_t value) {
  // Held while the packet is built and sent, so a shutdown's UNRG never
  // overlaps a send of the datagram thread in the one outPacket.
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  BuildPacket(outPacket, kManagerTags[tagIndex], payload, length, value);
  // Every receive leaves its sender in the link: whatever came last, this
  // goes to the manager.
  AimLinkAtManager();
  managerLink.remotePort = managerPort;
  return TrySend(managerLink, outPacket);
}

int RenderServer::SendToRenderer(uint16_t tagIndex, const void* payload,
                                 uint16_t length, int32_t value) {
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  if (comm.load() == nullptr || rendererTimer.state == kRendererIdle ||
      rendererLink.udpSocket == -1 || !RendererAlive()) {
    return 0;
  }
  Packet packet;
  BuildPacket(packet, kRendererTags[tagIndex], payload, length, value);
  return TrySend(rendererLink, packet);
}

uint16_t RenderServer::DecodePacket() { return DecodePacketCode(inPacket); }

int RenderServer::SendPing() { return SendToManager(kTagPing, nullptr, 0, 0); }

int RenderServer::SendAck(int32_t code) {
  return SendToManager(kTagAack, nullptr, 0, code);
}

int RenderServer::SendRegister() { return SendToManager(kTagRegs, nullptr, 0, 0); }

int RenderServer::SendUnregister() {
  if (managerTimer.state.exchange(kWithdrawn) == kRegistered) LogRegistrationWithdrawn(*this);
  // One exchange, so that of two withdrawals (datagram thread and shutdown)
  // only one sends.
  if (pingTimer.state.exchange(kKeepAliveOff) == kKeepAliveOff) return 1;
  return SendToManager(kTagUnrg, nullptr, 0, 0);
}

namespace {
void KeepResult(FrameResult& kept, const Packet* packet) {
  if (packet != nullptr) {
    std::memcpy(kept.bytes, PacketPayload(*packet), kFrameResultSize);
  }
}
}  // namespace

void RenderServer::SendFrameComplete(const Packet* packet) {
  LogDebug("Sending Frame Complete Message\n");
  KeepResult(lastCompleteResult, packet);
  SendToManager(kTagFrcm, lastCompleteResult.bytes, kFrameResultSize, 0);
}

void RenderServer::SendFrameError(const Packet* packet) {
  LogDebug("Sending Frame Error Message\n");
  KeepResult(lastErrorResult, packet);
  SendToManager(kTagFrer, lastErrorResult.bytes, kFrameResultSize, 0);
}

void RenderServer::AimHostNameAtManager() {
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  std::snprintf(managerLink.hostName, sizeof managerLink.hostName, "%s", managerName);
}

void RenderServer::AimLinkAtManager() {
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  AimHostNameAtManager();
  managerLink.socket = -1;
  managerLink.address = 0;
}
