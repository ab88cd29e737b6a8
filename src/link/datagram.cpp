#include <cstdlib>
#include <cstring>

#include "env/log.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/render_server.h"

namespace {

constexpr float kReceiveTimeout = 0.5f;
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
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  return managerLink.udpSocket != -1;
}

void RenderServer::DatagramLoop() {
  stop_.SleepFor(static_cast<unsigned>(startDelay.load()()));
  while (LinkOpen()) {
    plat::SleepMs(0);
    if (managerTimer.state != kRegistered) RunRegistration();
    TCPcomm* current = comm.load();
    if (current == nullptr) return;
    ReceivePackets(current);
    RunKeepAlive();
    WatchRenderer();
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
  switch (code) {
    case kCodeAack:
      OnAcknowledgement(PacketValue(inPacket));
      break;
    case kCodeCanc:
      SendAck(kAckCancel);
      CancelUnlessLoading();
      break;
    case kCodeDown:
      LogEvent(kEventInfo, "Manager is Shutting Down");
      managerGoingDown = 1;
      Recycle(kManagerDownDelay);
      break;
    case kCodeEndj:
      SendAck(kAckEndJob);
      CancelUnlessLoading();
      if (rendererTimer.state == kRendererIdle) SendAck(kAckIdle);
      break;
    case kCodeNewf:
      LogDebug("Manager has assigned frame %d\n", PacketValue(inPacket));
      if (AcceptAssignment(PacketValue(inPacket))) SendAck(kAckFrame);
      break;
    case kCodePing:
      SendAck(kAckPing);
      break;
    case kCodeSpri:
      OnPriority();
      break;
    case kCodeKvup:
      OnRendererUpForUser();
      break;
    case kCodeKvdn:
      OnRendererDown();
      break;
    case kCodeKvrd:
      OnRendererReady();
      break;
    case kCodeKvfr:
      OnRendererResult(kRendererCompleteSent);
      break;
    case kCodeKver:
      OnRendererResult(kRendererErrorSent);
      break;
    default:  // ABAK, TAKE, TIME, UBAK, the placeholders, BadPacket
      break;
  }
  if (fromManagerSide && code != kCodeDown) ManagerHeardFrom();
}

void RenderServer::OnAcknowledgement(int32_t ack) {
  if (ack == kAckResult) {
    uint16_t expected = kRendererCompleteSent;
    rendererTimer.state.compare_exchange_strong(expected, kRendererReady);
  } else if (ack == kAckReset) {
    rendererTimer.state = kRendererIdle;
  }
}

// A renderer that is still loading has no known endpoint yet: the
// cancellation waits for its KVRD.
void RenderServer::CancelUnlessLoading() {
  if (rendererTimer.state == kRendererLoading) {
    jobCancelled = 1;
  } else {
    CancelRenderer();
  }
}

void RenderServer::OnPriority() {
  LogDebug("Priority and Schedule received\n");
  priorityWithUser = ReadU32(PacketPayload(inPacket));
  priorityWithoutUser = ReadU32(PacketPayload(inPacket) + 4);
  ApplyPriority();
}

void RenderServer::OnRendererUpForUser() {
  LogDebug("From Kelvo: Going Up (User)\n");
  std::lock_guard<std::recursive_mutex> guard(lock);
  AimLinkAtManager();
  SendUnregister();
  rendererTimer.state = kRendererUserSession;
}

void RenderServer::OnRendererDown() {
  LogDebug("From Kelvo: Going Down\n");
  uint32_t job;
  {
    std::lock_guard<std::recursive_mutex> guard(linkLock);
    job = jobs_.JobOfSender(managerLink.address, managerLink.remotePort);
  }
  AimLinkAtManager();
  // The late report of the job before says nothing about the job on hand.
  if (job == jobs_.Current()) {
    uint16_t state = rendererTimer.state;
    if (state == kRendererLoading && !jobCancelled) {
      LogDebug("Error starting Kelvo\n");
      FrameResult failure = MakeFrameResult(currentFrame, 1, "Error starting Kelvo");
      SendToManager(kTagFrer, failure.bytes, kFrameResultSize, 0);
    } else if (state != kRendererUserSession && !managerGoingDown) {
      SendAck(kAckIdle);
    }
  }
  ResetRenderer(job);
}

void RenderServer::OnRendererReady() {
  LogDebug("From Kelvo: Going Up (Ready to Render)\n");
  {
    std::lock_guard<std::recursive_mutex> guard(linkLock);
    rendererLink = managerLink;
  }
  if (jobCancelled) {
    CancelRenderer();
    AimLinkAtManager();
    return;
  }
  rendererTimer.state = kRendererReady;
  AimLinkAtManager();
  SendAck(kAckReady);
}

// KVFR and KVER: the result goes to the manager unless the job or the
// manager is going away; the acknowledgement wait runs in every case.
void RenderServer::OnRendererResult(uint16_t waitState) {
  bool complete = waitState == kRendererCompleteSent;
  LogDebug(complete ? "From Kelvo: Frame Complete\n" : "From Kelvo: Frame Error\n");
  AimLinkAtManager();
  bool relay = !jobCancelled && !managerGoingDown;
  if (complete) {
    if (relay) SendFrameComplete(&inPacket);
  } else {
    if (relay) SendFrameError(&inPacket);
    CancelRenderer();
  }
  rendererTimer.state = waitState;
  rendererTimer.seconds = ackTimeout;
  rendererTimer.Start();
  rendererTimer.retries = static_cast<int16_t>(ackRetries);
}
