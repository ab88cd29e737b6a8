/*
 * Builds a supervisor on fakes and walks it through adopting, launching and announcing a job, with
 * the started process handed over through a global record.
 */
#include "renderer/supervised.h"

#include <gtest/gtest.h>

plat::ProcessRecord nextRenderer;

namespace {

// An empty record (process 0) counts as a failed start.
int StartGiven(const char*, const char*, plat::ProcessRecord& record) {
  record = nextRenderer;
  return record.process != 0 ? 1 : 0;
}

const int32_t kJobWords[4] = {11, -22, 33, 0x44332211};

}  // namespace

Supervised::Supervised(StandInHome& inHome, decltype(RendererSystem::portOwner) owners,
                       void (*sleep)(unsigned))
    : home(inHome),
      supervisor(peers, limits, registry,
                 {FakeClock, sleep, StartGiven, NoUser, PriorityAllowed, owners}) {
  supervisor.LoadOwnAddresses();
}

uint32_t Supervised::Adopt(const std::string& name, bool archived) {
  uint32_t job = 0;
  EXPECT_TRUE(supervisor.AdoptJob(HeaderWithWords(kJobWords), home.Job(name, "").c_str(), &job,
                                  archived));
  return job;
}

// The record must be set before the supervisor launches, because StartGiven reads it during that
// call. If the launch fails, the assertion leaves only this helper: no announcement is applied,
// and the calling test runs on.
void Supervised::Launch(const plat::ProcessRecord& renderer, const ConnectionInfo* announcedFrom) {
  nextRenderer = renderer;
  ASSERT_EQ(supervisor.Launch(), 1);
  if (announcedFrom != nullptr) supervisor.TEST_Apply(kCodeKvrd, *announcedFrom);
}

Packet Supervised::Result(const char* tag, int32_t frame) {
  Packet packet;
  FrameResult result = MakeFrameResult(frame, 0, "done");
  BuildPacket(packet, tag, result.bytes, kFrameResultSize, 0);
  return packet;
}
