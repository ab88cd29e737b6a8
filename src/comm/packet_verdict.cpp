/*
 * Gives each verdict on a datagram its fixed text, and an empty one where the datagram counts.
 */
#include "comm/packet_verdict.h"

const char* VerdictText(PacketVerdict verdict) {
  switch (verdict) {
    case PacketVerdict::kCounts:
      return "";
    case PacketVerdict::kDamaged:
      return "damaged, or of no known tag";
    case PacketVerdict::kNotManager:
      return "it is not the manager";
    case PacketVerdict::kRendererElsewhere:
      return "Kelvo of this job is elsewhere";
    case PacketVerdict::kNotThisMachine:
      return "it is not this machine";
    case PacketVerdict::kNotJudged:
      return "too many local senders to judge";
    case PacketVerdict::kNoFrameOutstanding:
      return "no frame is outstanding there";
  }
  // Reached only by a value outside the enumerators, which the switch lists without a default.
  return "";
}
