#include <cstdlib>
#include <cstring>

#include "env/log.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/render_server.h"

namespace {

constexpr float kReceiveTimeout = 0.5f;
constexpr uint32_t kReceiveTimeoutMs = 500;
constexpr float kManagerDownDelay = 60.0f;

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
  plat::MutexLock guard(linkLock);
  return managerLink.udpSocket != -1;
}

void RenderServer::DatagramLoop() {
  renderer_.LoadOwnAddresses();
  stop_.SleepFor(static_cast<unsigned>(startDelay.load()()));
  while (LinkOpen()) {
    // Read before the receive: what arrived before the stop asked is heard.
    bool last = drainDatagrams_.load();
    plat::SleepMs(0);
    TakeManagerLookup();
    if (managerTimer.state != kRegistered) RunRegistration();
    TCPcomm* current = comm.load();
    if (current == nullptr) return;
    ReceivePackets(current, last ? 0.0f : kReceiveTimeout);
    if (last) return;
    RunKeepAlive();
    renderer_.Watch();
    FlushPeerReports(false);
  }
}

// Returns after a receive that brought nothing or failed, and at the latest
// once the receive time-out has passed, so that a trickle of datagrams cannot
// hold up the state machines. Each datagram's sender is its own: nothing
// shared is aimed at it.
void RenderServer::ReceivePackets(TCPcomm* current, float wait) {
  const uint32_t started = TimerClockNow();
  // One byte more than a packet, so that a longer datagram shows as such.
  uint8_t received[kPacketSize + 1];
  for (;;) {
    // Received on a copy: the link's lock is not held while waiting, and a
    // shutdown may close the endpoint meanwhile.
    ConnectionInfo sender;
    {
      plat::MutexLock guard(linkLock);
      sender = managerLink;
    }
    int count = 0;
    if (current->ReceiveUDP(&sender, received, sizeof received, &count, wait) != 0) return;
    if (count == 0) return;
    if (count == kPacketSize) {
      Packet packet;
      std::memcpy(packet.bytes, received, kPacketSize);
      uint16_t code = DecodePacketCode(packet);
      const char* refusal = Dispatch(code, packet, sender);
      if (refusal != nullptr) ReportDroppedPacket(code, packet, sender, refusal);
    } else {
      ReportDroppedDatagram(sender, count);
    }
    uint32_t spentMs = TimerClockNow() - started;
    if (spentMs >= kReceiveTimeoutMs) return;
    if (wait > 0) wait = static_cast<float>(kReceiveTimeoutMs - spentMs) / 1000.0f;
  }
}

// Manager tags count only from the manager's address; renderer tags are
// judged and applied by the supervisor in one go, with the job they were
// judged for; a damaged packet counts from no one. Null when the packet
// counted, else why not.
const char* RenderServer::Dispatch(uint16_t code, const Packet& packet,
                                   const ConnectionInfo& sender) {
  if (code == kBadPacket) return "damaged, or of no known tag";
  if (code >= kFirstRendererCode) return renderer_.OnRendererPacket(code, packet, sender);
  if (sender.address != managerAddress.load()) return "it is not the manager";
  LogPacket(packet, sender);
  HandlePacket(code, packet);
  return nullptr;
}

// Each of the manager's tags to its handler.
void RenderServer::HandlePacket(uint16_t code, const Packet& packet) {
  switch (code) {
    case kCodeAack:
      renderer_.OnAcknowledged(PacketValue(packet));
      break;
    case kCodeCanc:
      SendAck(kAckCancel);
      renderer_.OnCalledOff(false);
      break;
    case kCodeDown:
      LogEvent(kEventInfo, "Manager is Shutting Down");
      managerGoingDown = 1;
      Recycle(kManagerDownDelay);
      break;
    case kCodeEndj:
      SendAck(kAckEndJob);
      renderer_.OnCalledOff(true);
      break;
    case kCodeNewf:
      LogDebug("Manager has assigned frame %d\n", PacketValue(packet));
      if (renderer_.Assign(PacketValue(packet))) SendAck(kAckFrame);
      break;
    case kCodePing:
      SendAck(kAckPing);
      break;
    case kCodeSpri:
      renderer_.OnPriority(ReadU32(PacketPayload(packet)), ReadU32(PacketPayload(packet) + 4));
      break;
    default:  // ABAK, TAKE, TIME, UBAK, the placeholders
      break;
  }
  if (code != kCodeDown) ManagerHeardFrom();
}
