// Reports of what a peer can provoke at will: refused connections, unknown
// commands and dropped datagrams. Each kind goes through a throttle of its
// own; only the manager's valid packets are traced one by one. A damaged
// datagram is throttled whoever seems to send it: any host of the network
// can forge the manager's address.
#include <cstring>

#include "env/log.h"
#include "env/metrics.h"
#include "platform/net.h"
#include "server/render_server.h"

namespace {

// The kind of a refusal, from the facts that Refusal decided it on.
metrics::Counter DropCounter(uint16_t code, const char* reason) {
  bool impostor = reason == kRendererElsewhere;
  bool fromThisMachine = reason != kNotThisMachine;
  if (code == kBadPacket) return metrics::kDatagramsDroppedDamaged;
  if (code < kFirstRendererCode) return metrics::kDatagramsDroppedNotManager;
  if (reason == kNotJudged) return metrics::kDatagramsDroppedNotJudged;
  if (!fromThisMachine) return metrics::kDatagramsDroppedNotThisMachine;
  return impostor ? metrics::kDatagramsDroppedImpostor
                  : metrics::kDatagramsDroppedNoFrameOutstanding;
}

}  // namespace

void RenderServer::RefuseStranger(const ConnectionInfo* info) {
  metrics::Count(metrics::kConnectionsRefusedStranger);
  if (!strangerConnections_.Admit(TimerClockNow())) return;
  LogDebug("Entering TCP Thread\n");
  LogDebug("Connection from %s\n", info->hostName);
  LogEvent(kEventWarning, "Connection attempt from unknown manager: %s", info->hostName);
  LogDebug("Exiting TCP Thread\n");
}

void RenderServer::WarnOfCrowd(const char* hostName) {
  metrics::Count(metrics::kConnectionsRefusedTooMany);
  if (!crowdWarnings_.Admit(TimerClockNow())) return;
  LogEvent(kEventWarning, "Too many sessions at once: the connection from %s was closed.",
           hostName);
}

void RenderServer::ReportUnknownCommand(const char* hostName) {
  if (unknownCommands_.Admit(TimerClockNow())) LogDebug("Unknown TCP giberish from %s\n", hostName);
}

void RenderServer::ReportDroppedPacket(uint16_t code, const Packet& packet,
                                       const ConnectionInfo& sender, const char* reason) {
  bool impostor = reason == kRendererElsewhere;
  metrics::Count(DropCounter(code, reason));
  LogThrottle& throttle = impostor ? impostorWarnings_ : droppedPackets_;
  if (!throttle.Admit(TimerClockNow())) return;
  LogPacket(packet, sender);
  char dotted[16];
  plat::DottedAddress(sender.address, dotted);
  if (!impostor) {
    LogDebug("Packet from %s port %u dropped: %s\n", dotted,
             static_cast<unsigned>(sender.remotePort), reason);
    return;
  }
  RendererSnapshot renderer = renderer_.Observe();
  if (renderer.rendererPort == 0) {
    // Refused by the socket it came from, before Kelvo of the job spoke.
    LogEvent(kEventWarning, "%s from %s port %u dropped: it is not from Kelvo of this job.",
             kReceivedTags[code], dotted, static_cast<unsigned>(sender.remotePort));
    return;
  }
  char rendererDotted[16];
  plat::DottedAddress(renderer.rendererAddress, rendererDotted);
  LogEvent(kEventWarning, "%s from %s port %u dropped: Kelvo of this job is at %s port %u.",
           kReceivedTags[code], dotted, static_cast<unsigned>(sender.remotePort),
           rendererDotted, static_cast<unsigned>(renderer.rendererPort));
}

void RenderServer::ReportDroppedDatagram(const ConnectionInfo& sender, int count) {
  metrics::Count(metrics::kDatagramsDroppedWrongSize);
  if (!droppedPackets_.Admit(TimerClockNow())) return;
  char dotted[16];
  plat::DottedAddress(sender.address, dotted);
  LogDebug("Datagram of %s%d bytes from %s dropped: a packet has %d\n",
           count > kPacketSize ? "more than " : "", count > kPacketSize ? kPacketSize : count,
           dotted, kPacketSize);
}

void RenderServer::LogPacket(const Packet& packet, const ConnectionInfo& sender) {
  char dotted[16];
  plat::DottedAddress(sender.address, dotted);
  const void* end = std::memchr(packet.bytes, 0, kPacketSize);
  int tagLength = end != nullptr
                      ? static_cast<int>(static_cast<const uint8_t*>(end) - packet.bytes)
                      : kPacketSize;
  LogDebug("Packet \"%.*s\" from %s (%s)\n", tagLength,
           reinterpret_cast<const char*>(packet.bytes), sender.hostName, dotted);
}

void RenderServer::FlushPeerReports(bool final) {
  uint32_t now = TimerClockNow();
  for (LogThrottle* throttle : {&strangerConnections_, &crowdWarnings_, &unknownCommands_,
                                &droppedPackets_, &impostorWarnings_}) {
    throttle->Flush(now, final);
  }
}
