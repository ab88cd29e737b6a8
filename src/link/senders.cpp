#include <cstdio>
#include <cstring>

#include "env/log.h"
#include "server/render_server.h"
#include "server/start_report.h"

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
  // overlaps a send of the datagram thread in the one outPacket_.
  plat::MutexLock guard(linkLock);
  BuildPacket(outPacket_, kManagerTags[tagIndex], payload, length, value);
  AimLinkAtManager();
  managerLink.remotePort = managerPort;
  return TrySend(managerLink, outPacket_);
}

// Sent from the endpoint the datagrams arrive on; under the link's lock, so
// that a shutdown does not close it meanwhile.
int RenderServer::ToRenderer(const ConnectionInfo& renderer, uint16_t tagIndex,
                             const void* payload, uint16_t length, int32_t value) {
  if (comm.load() == nullptr) return 0;
  Packet packet;
  BuildPacket(packet, kRendererTags[tagIndex], payload, length, value);
  ConnectionInfo to = renderer;
  plat::MutexLock guard(linkLock);
  to.udpSocket = managerLink.udpSocket;
  if (to.udpSocket == -1) return 0;
  return TrySend(to, packet);
}

int RenderServer::SendPing() { return SendToManager(kTagPing, nullptr, 0, 0); }

int RenderServer::SendAck(int32_t code) {
  return SendToManager(kTagAack, nullptr, 0, code);
}

int RenderServer::SendRegister() { return SendToManager(kTagRegs, nullptr, 0, 0); }

// Of two withdrawals (datagram thread and shutdown) only one sends.
bool RenderServer::PlanWithdrawal(bool* wasRegistered) {
  plat::MutexLock guard(registrationLock_);
  *wasRegistered = managerTimer.state.load() == kRegistered;
  ChangeRegistration(kWithdrawn);
  return pingTimer.state.exchange(kKeepAliveOff) != kKeepAliveOff;
}

int RenderServer::SendUnregister() {
  bool wasRegistered;
  bool send = PlanWithdrawal(&wasRegistered);
  if (wasRegistered) LogRegistrationWithdrawn(*this);
  return send ? SendToManager(kTagUnrg, nullptr, 0, 0) : 1;
}

// A user's session: the withdrawal is ordered against an EXIT's
// confirmation, the UNRG goes out after it.
void RenderServer::Withdraw() {
  bool wasRegistered;
  if (PlanWithdrawal(&wasRegistered)) SendToManager(kTagUnrg, nullptr, 0, 0);
}

// The numeric address that sessions and datagrams are accepted from: a send
// never looks the name up.
void RenderServer::AimLinkAtManager() {
  std::snprintf(managerLink.hostName, sizeof managerLink.hostName, "%s", managerName);
  managerLink.socket = -1;
  managerLink.address = managerAddress.load();
}
