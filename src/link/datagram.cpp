#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "env/log.h"
#include "link/manager_link.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace {

constexpr float kReceiveTimeout = 0.5f;
constexpr uint32_t kReceiveTimeoutMs = 500;
constexpr float kManagerDownDelay = 60.0f;

}  // namespace

int RandomStartDelay() { return std::rand() % 3000; }

LinkSystem LinkSystem::Real() {
  return LinkSystem{plat::TickCount, SystemNameLookup, RandomStartDelay, kSessionIdleMs};
}

ManagerLink::ManagerLink(const Settings& settings, const CommSlot& comm, StopSignal& stop,
                         metrics::Registry& metrics, const LinkSystem& system)
    : settings_(settings), comm_(comm), stop_(stop), system_(system), metrics_(metrics) {
  managerTimer_.state = kUnregistered;
  keepAliveTimer_.seconds = 30.0f;
  keepAliveTimer_.state = kKeepAliveOff;
  keepAliveTimer_.Start();
}

int ManagerLink::Open(TCPcomm* comm) {
  plat::MutexLock guard(linkLock_);
  endpoint_.localPort = settings_.port;
  if (comm->CreateUDPServer(&endpoint_, 0) != 0) return 0;
  LogDebug("Datagram receive buffer: %d bytes\n", plat::ReceiveBufferBytes(endpoint_.udpSocket));
  endpoint_.user = this;
  return 1;
}

// Waits for a send under way: its socket is not closed under it.
void ManagerLink::Close(TCPcomm* comm) {
  plat::MutexLock sending(sendLock_);
  plat::MutexLock guard(linkLock_);
  comm->CloseUDPServer(&endpoint_);
}

int ManagerLink::StartDatagramThread() {
  // The one place where the standard library may report a failure by
  // exception: a thread that cannot be created.
  try {
    udpThread_ = std::thread([this] {
      LogDebug("Entering UDP Thread\n");
      // Servers of a farm often start together; their first REGS should not.
      std::srand(plat::TickCount() ^ static_cast<unsigned>(settings_.port) << 16);
      DatagramLoop();
      LogDebug("Exiting UDP Thread\n");
    });
  } catch (const std::system_error&) {
    return 0;
  }
  return 1;
}

void ManagerLink::StopDatagramThread() {
  drainDatagrams_ = true;
  if (!udpThread_.joinable()) return;
  if (udpThread_.get_id() == std::this_thread::get_id()) {
    udpThread_.detach();
    return;
  }
  udpThread_.join();
}

bool ManagerLink::LinkOpen() {
  plat::MutexLock guard(linkLock_);
  return endpoint_.udpSocket != -1;
}

void ManagerLink::DatagramLoop() {
  renderer_->LoadOwnAddresses();
  StartDelayFunction delay = system_.startDelay;
  stop_.SleepFor(static_cast<unsigned>(delay()));
  while (LinkOpen()) {
    // Read before the receive: what arrived before the stop asked is heard.
    bool last = drainDatagrams_.load();
    plat::SleepMs(0);
    TakeManagerLookup();
    if (managerTimer_.state != kRegistered) RunRegistration();
    TCPcomm* current = comm_.load();
    if (current == nullptr) return;
    ReceivePackets(current, last ? 0.0f : kReceiveTimeout);
    if (last) return;
    RunKeepAlive();
    renderer_->Watch();
    reports_.Flush(false);
  }
}

// Returns after a receive that brought nothing or failed, and at the latest
// once the receive time-out has passed, so that a trickle of datagrams cannot
// hold up the state machines. Each datagram's sender is its own: nothing
// shared is aimed at it.
void ManagerLink::ReceivePackets(TCPcomm* current, float wait) {
  const uint32_t started = system_.clock();
  // One byte more than a packet, so that a longer datagram shows as such.
  uint8_t received[kPacketSize + 1];
  for (;;) {
    // Received on a copy: the link's lock is not held while waiting, and a
    // shutdown may close the endpoint meanwhile.
    ConnectionInfo sender;
    {
      plat::MutexLock guard(linkLock_);
      sender = endpoint_;
    }
    int count = 0;
    if (current->ReceiveUDP(&sender, received, sizeof received, &count, wait) != 0) return;
    if (count == 0) return;
    if (count == kPacketSize) {
      Packet packet;
      std::memcpy(packet.bytes, received, kPacketSize);
      uint16_t code = DecodePacketCode(packet);
      PacketVerdict refusal = Dispatch(code, packet, sender);
      if (refusal != PacketVerdict::kCounts)
        reports_.ReportDroppedPacket(code, packet, sender, refusal, *renderer_);
    } else {
      reports_.ReportDroppedDatagram(sender, count);
    }
    uint32_t spentMs = system_.clock() - started;
    if (spentMs >= kReceiveTimeoutMs) return;
    if (wait > 0) wait = static_cast<float>(kReceiveTimeoutMs - spentMs) / 1000.0f;
  }
}

// Manager tags count only from the manager's address; renderer tags are
// judged and applied by the supervisor in one go, with the job they were
// judged for; a damaged packet counts from no one.
PacketVerdict ManagerLink::Dispatch(uint16_t code, const Packet& packet,
                                    const ConnectionInfo& sender) {
  if (code == kBadPacket) return PacketVerdict::kDamaged;
  if (code >= kFirstRendererCode) {
    PacketVerdict refusal = renderer_->OnRendererPacket(code, packet, sender);
    // Traced once it counted, after what its handling traced.
    if (refusal == PacketVerdict::kCounts) reports_.LogPacket(packet, sender);
    return refusal;
  }
  if (sender.address != managerAddress_.load()) return PacketVerdict::kNotManager;
  reports_.LogPacket(packet, sender);
  HandlePacket(code, packet);
  return PacketVerdict::kCounts;
}

// Each of the manager's tags to its handler.
void ManagerLink::HandlePacket(uint16_t code, const Packet& packet) {
  switch (code) {
    case kCodeAack:
      renderer_->OnAcknowledged(PacketValue(packet));
      break;
    case kCodeCanc:
      SendAck(kAckCancel);
      renderer_->OnCalledOff(false);
      break;
    case kCodeDown:
      LogEvent(kEventInfo, "Manager is Shutting Down");
      managerGoingDown_ = 1;
      Recycle(kManagerDownDelay);
      break;
    case kCodeEndj:
      SendAck(kAckEndJob);
      renderer_->OnCalledOff(true);
      break;
    case kCodeNewf:
      LogDebug("Manager has assigned frame %d\n", PacketValue(packet));
      if (renderer_->Assign(PacketValue(packet))) SendAck(kAckFrame);
      break;
    case kCodePing:
      SendAck(kAckPing);
      break;
    case kCodeSpri:
      renderer_->OnPriority(ReadU32(PacketPayload(packet)), ReadU32(PacketPayload(packet) + 4));
      break;
    default:  // ABAK, TAKE, TIME, UBAK, the placeholders
      break;
  }
  if (code != kCodeDown) ManagerHeardFrom();
}
