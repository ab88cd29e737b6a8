#include "link/peer_reports.h"

#include <cstring>

#include "env/log.h"
#include "env/metrics.h"
#include "platform/net.h"

namespace {

// The kind of a refusal, from the facts that Refusal decided it on.
metrics::Counter DropCounter(uint16_t code, PacketVerdict reason) {
  bool impostor = reason == PacketVerdict::kRendererElsewhere;
  bool fromThisMachine = reason != PacketVerdict::kNotThisMachine;
  if (code == kBadPacket) return metrics::kDatagramsDroppedDamaged;
  if (code < kFirstRendererCode) return metrics::kDatagramsDroppedNotManager;
  if (reason == PacketVerdict::kNotJudged) return metrics::kDatagramsDroppedNotJudged;
  if (!fromThisMachine) return metrics::kDatagramsDroppedNotThisMachine;
  return impostor ? metrics::kDatagramsDroppedImpostor
                  : metrics::kDatagramsDroppedNoFrameOutstanding;
}

}  // namespace

void PeerReports::RefuseStranger(const ConnectionInfo* info) {
  metrics_.Count(metrics::kConnectionsRefusedStranger);
  if (!strangerConnections_.Admit(clock_())) return;
  LogDebug("Entering TCP Thread\n");
  LogDebug("Connection from %s\n", info->hostName);
  LogEvent(kEventWarning, "Connection attempt from unknown manager: %s", info->hostName);
  LogDebug("Exiting TCP Thread\n");
}

void PeerReports::WarnOfCrowd(const char* hostName) {
  metrics_.Count(metrics::kConnectionsRefusedTooMany);
  if (!crowdWarnings_.Admit(clock_())) return;
  LogEvent(kEventWarning, "Too many sessions at once: the connection from %s was closed.",
           hostName);
}

void PeerReports::ReportUnknownCommand(const char* hostName) {
  if (unknownCommands_.Admit(clock_())) LogDebug("Unknown TCP giberish from %s\n", hostName);
}

void PeerReports::ReportDroppedPacket(uint16_t code, const Packet& packet,
                                      const ConnectionInfo& sender, PacketVerdict reason,
                                      const RendererSupervisor& renderer) {
  bool impostor = reason == PacketVerdict::kRendererElsewhere;
  metrics_.Count(DropCounter(code, reason));
  LogThrottle& throttle = impostor ? impostorWarnings_ : droppedPackets_;
  if (!throttle.Admit(clock_())) return;
  LogPacket(packet, sender);
  char dotted[16];
  plat::DottedAddress(sender.address, dotted);
  if (!impostor) {
    LogDebug("Packet from %s port %u dropped: %s\n", dotted,
             static_cast<unsigned>(sender.remotePort), VerdictText(reason));
    return;
  }
  RendererSnapshot now = renderer.Observe();
  if (now.rendererPort == 0) {
    // Refused by the socket it came from, before Kelvo of the job spoke.
    LogEvent(kEventWarning, "%s from %s port %u dropped: it is not from Kelvo of this job.",
             kReceivedTags[code], dotted, static_cast<unsigned>(sender.remotePort));
    return;
  }
  char rendererDotted[16];
  plat::DottedAddress(now.rendererAddress, rendererDotted);
  LogEvent(kEventWarning, "%s from %s port %u dropped: Kelvo of this job is at %s port %u.",
           kReceivedTags[code], dotted, static_cast<unsigned>(sender.remotePort),
           rendererDotted, static_cast<unsigned>(now.rendererPort));
}

void PeerReports::ReportDroppedDatagram(const ConnectionInfo& sender, int count) {
  metrics_.Count(metrics::kDatagramsDroppedWrongSize);
  if (!droppedPackets_.Admit(clock_())) return;
  char dotted[16];
  plat::DottedAddress(sender.address, dotted);
  LogDebug("Datagram of %s%d bytes from %s dropped: a packet has %d\n",
           count > kPacketSize ? "more than " : "", count > kPacketSize ? kPacketSize : count,
           dotted, kPacketSize);
}

void PeerReports::LogPacket(const Packet& packet, const ConnectionInfo& sender) {
  char dotted[16];
  plat::DottedAddress(sender.address, dotted);
  const void* end = std::memchr(packet.bytes, 0, kPacketSize);
  int tagLength = end != nullptr
                      ? static_cast<int>(static_cast<const uint8_t*>(end) - packet.bytes)
                      : kPacketSize;
  LogDebug("Packet \"%.*s\" from %s (%s)\n", tagLength,
           reinterpret_cast<const char*>(packet.bytes), sender.hostName, dotted);
}

void PeerReports::Flush(bool final) {
  uint32_t now = clock_();
  for (LogThrottle* throttle : {&strangerConnections_, &crowdWarnings_, &unknownCommands_,
                                &droppedPackets_, &impostorWarnings_}) {
    throttle->Flush(now, final);
  }
}
