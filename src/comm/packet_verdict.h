// Whether a datagram counted and, when not, why: the trace names a refusal
// by its text, the metrics by its kind.
#pragma once

#include <cstdint>
#include <ostream>

enum class PacketVerdict : uint8_t {
  kCounts,
  kDamaged,
  kNotManager,
  // A renderer tag from another endpoint than Kelvo of the job.
  kRendererElsewhere,
  // A renderer tag that did not come from this machine.
  kNotThisMachine,
  // A renderer tag from a local endpoint not judged yet, past the look-ups
  // of a second (or the tags a launch may hold).
  kNotJudged,
  kNoFrameOutstanding,
};

// The refusal's text; empty for kCounts.
const char* VerdictText(PacketVerdict verdict);

inline std::ostream& operator<<(std::ostream& out, PacketVerdict verdict) {
  return out << (verdict == PacketVerdict::kCounts ? "counts" : VerdictText(verdict));
}
