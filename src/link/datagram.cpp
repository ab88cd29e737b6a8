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
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  return managerLink.udpSocket != -1;
}

void RenderServer::DatagramLoop() {
  ownAddresses_.Load();
  stop_.SleepFor(static_cast<unsigned>(startDelay.load()()));
  while (LinkOpen()) {
    plat::SleepMs(0);
    if (managerTimer.state != kRegistered) RunRegistration();
    TCPcomm* current = comm.load();
    if (current == nullptr) return;
    ReceivePackets(current);
    RunKeepAlive();
    WatchRenderer();
    FlushPeerReports(false);
  }
}

// Returns after a receive that brought nothing or failed, and at the latest
// once the receive time-out has passed, so that a trickle of datagrams cannot
// hold up the state machines.
void RenderServer::ReceivePackets(TCPcomm* current) {
  const uint32_t started = TimerClockNow();
  float wait = kReceiveTimeout;
  // One byte more than a packet, so that a longer datagram shows as such.
  uint8_t received[kPacketSize + 1];
  for (;;) {
    // Received on a copy: the link's lock is not held while waiting, and a
    // shutdown may close the endpoint meanwhile.
    ConnectionInfo sender;
    {
      std::lock_guard<std::recursive_mutex> guard(linkLock);
      sender = managerLink;
    }
    int count = 0;
    if (current->ReceiveUDP(&sender, received, sizeof received, &count, wait) != 0) return;
    if (count == 0) return;
    if (count == kPacketSize) {
      std::memcpy(inPacket.bytes, received, kPacketSize);
      {
        std::lock_guard<std::recursive_mutex> guard(linkLock);
        managerLink.address = sender.address;
        managerLink.remotePort = sender.remotePort;
        std::memcpy(managerLink.hostName, sender.hostName, sizeof managerLink.hostName);
      }
      uint16_t code = DecodePacket();
      const char* refusal = Refusal(code, sender);
      if (refusal == nullptr) {
        LogPacket(sender);
        HandlePacket(code, sender);
      } else {
        ReportDroppedPacket(code, sender, refusal);
      }
    } else {
      ReportDroppedDatagram(sender, count);
    }
    uint32_t spentMs = TimerClockNow() - started;
    if (spentMs >= kReceiveTimeoutMs) return;
    wait = static_cast<float>(kReceiveTimeoutMs - spentMs) / 1000.0f;
  }
}

// Not traced like the other refusals: a takeover attempt is an operator's
// concern, a warning of its own.
const char RenderServer::kAnnouncedElsewhere[] = "Kelvo of this job is elsewhere";

// Manager tags count only from the manager's address, renderer tags only
// from this machine, an announcement or a going-down report only from Kelvo
// of this job once it has announced itself (or, for the report, from Kelvo of
// the job before), and results only from the renderer that has a frame; a
// damaged packet counts from no one. Null when the packet counts, else why
// not.
const char* RenderServer::Refusal(uint16_t code, const ConnectionInfo& sender) {
  if (code == kBadPacket) return "damaged, or of no known tag";
  if (code < kFirstRendererCode) {
    return sender.address == managerAddress ? nullptr : "it is not the manager";
  }
  if (!ownAddresses_.Contains(sender.address)) return "it is not this machine";
  if (code == kCodeKvrd) return AnnouncedElsewhere(sender) ? kAnnouncedElsewhere : nullptr;
  if (code == kCodeKvdn) {
    return AnnouncedElsewhere(sender) && !FromRetiredRenderer(sender) ? kAnnouncedElsewhere
                                                                      : nullptr;
  }
  if ((code == kCodeKvfr || code == kCodeKver) && !ResultExpectedFrom(sender)) {
    return "no frame is outstanding there";
  }
  return nullptr;
}

namespace {
bool SameEndpoint(const ConnectionInfo& a, const ConnectionInfo& b) {
  return a.address == b.address && a.remotePort == b.remotePort;
}
}  // namespace

// Another program on this machine must not take over where frames and
// cancellations go. Until Kelvo of this job announces itself, the link may
// still name Kelvo of the job before: the first announcement then counts.
bool RenderServer::AnnouncedElsewhere(const ConnectionInfo& sender) {
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  if (rendererLink.udpSocket == -1 || SameEndpoint(rendererLink, sender)) return false;
  return jobs_.JobOfSender(rendererLink.address, rendererLink.remotePort) == jobs_.Current();
}

bool RenderServer::FromRetiredRenderer(const ConnectionInfo& sender) const {
  return jobs_.JobOfSender(sender.address, sender.remotePort) != jobs_.Current();
}

bool RenderServer::ResultExpectedFrom(const ConnectionInfo& sender) {
  if (rendererTimer.state != kRendererRendering) return false;
  std::lock_guard<std::recursive_mutex> guard(linkLock);
  return rendererLink.udpSocket != -1 && SameEndpoint(rendererLink, sender);
}

void RenderServer::HandlePacket(uint16_t code, const ConnectionInfo& sender) {
  bool fromManagerSide = code < kFirstRendererCode;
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
      ReportOwedFrame();
      OnRendererDown();
      break;
    case kCodeKvrd:
      OnRendererReady(sender);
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
  RetireRenderer(job);
}

void RenderServer::ReportRendererGone() {
  uint16_t state = rendererTimer.state;
  if (state == kRendererLoading && !jobCancelled) {
    LogDebug("Error starting Kelvo\n");
    FrameResult failure = MakeFrameResult(currentFrame, 1, "Error starting Kelvo");
    SendToManager(kTagFrer, failure.bytes, kFrameResultSize, 0);
  } else if (state != kRendererUserSession && !managerGoingDown) {
    SendAck(kAckIdle);
  }
}

void RenderServer::OnRendererReady(const ConnectionInfo& sender) {
  LogDebug("From Kelvo: Going Up (Ready to Render)\n");
  {
    // The receive's copy: another thread's send may have aimed the link at
    // the manager since.
    std::lock_guard<std::recursive_mutex> guard(linkLock);
    rendererLink = sender;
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
