#include <cstdio>
#include <cstring>

#include "env/log.h"
#include "link/manager_link.h"

namespace {
constexpr int kSendTries = 3;
constexpr float kSendTimeout = 5.0f;
}  // namespace

int ManagerLink::TrySend(ConnectionInfo& link, const Packet& packet) {
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    TCPcomm* current = comm_.load();
    if (current == nullptr) return 0;
    int sent = 0;
    if (current->SendUDP(&link, packet.bytes, kPacketSize, &sent, kSendTimeout) != 0) {
      return 0;
    }
    if (sent == kPacketSize) return 1;
  }
  return 0;
}

int ManagerLink::ToManager(uint16_t tagIndex, const void* payload, uint16_t length,
                           int32_t value) {
  return SendToManager(tagIndex, payload, length, value);
}

// The send lock keeps a shutdown's UNRG from overlapping a send of the
// datagram thread in the one out packet, and the endpoint open meanwhile;
// the link's lock is held only to aim it, so receives never wait for a send.
int ManagerLink::SendToManager(uint16_t tagIndex, const void* payload, uint16_t length,
                               int32_t value) {
  plat::MutexLock sending(sendLock_);
  BuildPacket(outPacket_, kManagerTags[tagIndex], payload, length, value);
  ConnectionInfo to;
  {
    plat::MutexLock guard(linkLock_);
    AimLinkAtManager();
    endpoint_.remotePort = settings_.managerPort;
    to = endpoint_;
  }
  return TrySend(to, outPacket_);
}

// Sent from the endpoint the datagrams arrive on.
int ManagerLink::ToRenderer(const ConnectionInfo& renderer, uint16_t tagIndex,
                            const void* payload, uint16_t length, int32_t value) {
  if (comm_.load() == nullptr) return 0;
  Packet packet;
  BuildPacket(packet, kRendererTags[tagIndex], payload, length, value);
  ConnectionInfo to = renderer;
  plat::MutexLock sending(sendLock_);
  {
    plat::MutexLock guard(linkLock_);
    to.udpSocket = endpoint_.udpSocket;
  }
  if (to.udpSocket == -1) return 0;
  return TrySend(to, packet);
}

int ManagerLink::SendPing() { return SendToManager(kTagPing, nullptr, 0, 0); }

int ManagerLink::SendAck(int32_t code) { return SendToManager(kTagAack, nullptr, 0, code); }

int ManagerLink::SendRegister() { return SendToManager(kTagRegs, nullptr, 0, 0); }

// Of two withdrawals (datagram thread and shutdown) only one sends.
bool ManagerLink::PlanWithdrawal(bool* wasRegistered) {
  plat::MutexLock guard(registrationLock_);
  *wasRegistered = managerTimer_.state.load() == kRegistered;
  ChangeRegistration(kWithdrawn);
  return keepAliveTimer_.state.exchange(kKeepAliveOff) != kKeepAliveOff;
}

int ManagerLink::SendUnregister() {
  bool wasRegistered;
  bool send = PlanWithdrawal(&wasRegistered);
  if (wasRegistered) {
    char manager[kPathMax + 64];
    DescribeManager(manager, sizeof manager);
    LogEvent(kEventInfo, "Registration with %s withdrawn.", manager);
  }
  return send ? SendToManager(kTagUnrg, nullptr, 0, 0) : 1;
}

// A user's session: the withdrawal is ordered against an EXIT's
// confirmation, the UNRG goes out after it.
void ManagerLink::Withdraw() {
  bool wasRegistered;
  if (PlanWithdrawal(&wasRegistered)) SendToManager(kTagUnrg, nullptr, 0, 0);
}

// The numeric address that sessions and datagrams are accepted from: a send
// never looks the name up.
void ManagerLink::AimLinkAtManager() {
  std::snprintf(endpoint_.hostName, sizeof endpoint_.hostName, "%s", settings_.managerName);
  endpoint_.socket = -1;
  endpoint_.address = managerAddress_.load();
}

void ManagerLink::TEST_EditEndpoint(const std::function<void(ConnectionInfo&)>& edit) {
  plat::MutexLock guard(linkLock_);
  edit(endpoint_);
}

ConnectionInfo ManagerLink::TEST_Endpoint() {
  plat::MutexLock guard(linkLock_);
  return endpoint_;
}

// A renderer tag held while its launch started, refused once judged.
void ManagerLink::Dropped(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
                          PacketVerdict reason) {
  if (renderer_ != nullptr) reports_.ReportDroppedPacket(code, packet, sender, reason, *renderer_);
}
