/*
 * Holds the wording of each refusal verdict in place, so that a changed text fails here before it
 * breaks a search through the traces.
 */
#include "comm/packet_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The trace lines of refused datagrams name these texts; operators grep them.
TEST(PacketVerdictTest, EachRefusalHasItsTraceText) {
  struct Case {
    PacketVerdict verdict;
    const char* text;
  };
  // A datagram that counts has no refusal to explain, hence its empty text.
  const Case cases[] = {
      {PacketVerdict::kCounts, ""},
      {PacketVerdict::kDamaged, "damaged, or of no known tag"},
      {PacketVerdict::kNotManager, "it is not the manager"},
      {PacketVerdict::kRendererElsewhere, "Kelvo of this job is elsewhere"},
      {PacketVerdict::kNotThisMachine, "it is not this machine"},
      {PacketVerdict::kNotJudged, "too many local senders to judge"},
      {PacketVerdict::kNoFrameOutstanding, "no frame is outstanding there"},
  };
  // Wrapped in a string so that the characters are compared and not the two pointers.
  for (const Case& c : cases) EXPECT_EQ(std::string(VerdictText(c.verdict)), c.text);
}

}  // namespace
