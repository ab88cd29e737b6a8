// Reports of what a peer can provoke at will: refused connections, unknown
// commands and dropped datagrams. Each kind goes through a throttle of its
// own; only the manager's valid packets are traced one by one. A damaged
// datagram is throttled whoever seems to send it: any host of the network
// can forge the manager's address.
#pragma once

#include <cstdint>

#include "comm/comm.h"
#include "comm/packet.h"
#include "env/metrics.h"
#include "link/log_throttle.h"
#include "renderer/renderer_supervisor.h"

class PeerReports {
 public:
  PeerReports(ClockFunction clock, metrics::Registry& metrics) : clock_(clock), metrics_(metrics) {}
  void RefuseStranger(const ConnectionInfo* info);
  void WarnOfCrowd(const char* hostName);
  void ReportUnknownCommand(const char* hostName);
  // reason: the supervisor's or the link's refusal; renderer, for the
  // endpoint an impostor is told apart from.
  void ReportDroppedPacket(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
                           PacketVerdict reason, const RendererSupervisor& renderer);
  void ReportDroppedDatagram(const ConnectionInfo& sender, int count);
  void LogPacket(const Packet& packet, const ConnectionInfo& sender);
  // The counts held back, once due; final at shutdown: all of them.
  void Flush(bool final);

 private:
  const ClockFunction clock_;
  metrics::Registry& metrics_;
  LogThrottle strangerConnections_{"Connection attempt from unknown manager",
                                   LogThrottle::kWarnings};
  LogThrottle crowdWarnings_{"Too many sessions at once", LogThrottle::kWarnings};
  LogThrottle unknownCommands_{"Unknown TCP giberish", LogThrottle::kTraceLines};
  LogThrottle droppedPackets_{"Packet dropped", LogThrottle::kTraceLines};
  LogThrottle impostorWarnings_{"Kelvo report dropped", LogThrottle::kWarnings};
};
