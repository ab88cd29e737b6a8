// An event of job N whose send is under way when job N+1 arrives (a session
// adopts it in the middle of the send), and an EXIT that confirms the
// registration in the middle of a REGS: what the event decided for N, or
// for the registration before the EXIT, must not land on what came after.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "env/paths.h"
#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/seams.h"
#include "support/server_fixture.h"

namespace {

const ConnectionInfo kRenderer = RendererEndpoint(0x7F000001, 5001);
const ConnectionInfo kNextRenderer = RendererEndpoint(0x7F000001, 5002);

Packet Result(const char* tag, int32_t frame) {
  Packet packet;
  FrameResult result = MakeFrameResult(frame, 0, "done");
  BuildPacket(packet, tag, result.bytes, kFrameResultSize, 0);
  return packet;
}

// A server on the fake library; its renderer is this very process.
// A base before the server: the capture and the home outlive it.
struct InterleavedHome {
  LogCapture capture;
  StandInHome home;
};

struct Interleaved : InterleavedHome, FakeCommServer {
  Interleaved()
      : FakeCommServer(RendererSystem{plat::TickCount, NoSleep, StartSelf, NoUser, PriorityAllowed,
                                      OwnersUnknown}),
        renderer(server.Renderer()) {
    renderer.LoadOwnAddresses();
  }

  uint32_t Adopt(const std::string& name) {
    uint32_t job = 0;
    EXPECT_TRUE(renderer.AdoptJob(JobHeader{}, home.Job(name, "").c_str(), &job));
    return job;
  }
  // Job N's renderer announced itself, frame 3 handed over.
  void Rendering() {
    jobFile = home.Job("n.scn", "");
    uint32_t job = 0;
    ASSERT_TRUE(renderer.AdoptJob(JobHeader{}, jobFile.c_str(), &job));
    ASSERT_EQ(renderer.Launch(), 1);
    ASSERT_EQ(renderer.OnRendererPacket(kCodeKvrd, Result("KVRD", 0), kRenderer),
              PacketVerdict::kCounts);
    ASSERT_EQ(renderer.Assign(3), 1);
    ASSERT_EQ(renderer.Observe().state, kRendererRendering);
  }
  // Job N+1 is adopted while the first packet with this tag is being sent.
  void AdoptNextDuring(const char* tag) {
    fake->duringSend = [this, tag](const Packet& packet) {
      if (std::memcmp(packet.bytes, tag, 4) != 0 || nextJob != 0) return;
      nextFile = home.Job("n1.scn", "");
      EXPECT_TRUE(renderer.AdoptJob(JobHeader{}, nextFile.c_str(), &nextJob));
    };
  }
  std::vector<std::string> TagsSince(size_t from) {
    std::vector<std::string> tags;
    std::vector<FakeComm::Sent> sent = fake->SentPackets();
    for (size_t i = from; i < sent.size(); ++i) {
      tags.emplace_back(reinterpret_cast<const char*>(sent[i].packet.bytes), 4);
    }
    return tags;
  }

  RendererSupervisor& renderer;
  std::string jobFile;
  std::string nextFile;
  uint32_t nextJob = 0;
};

TEST(EventInterleavingTest, JobNsEventDuringItsSendLeavesJobNPlusOneAlone) {
  struct Case {
    const char* what;
    const char* tagSent;  // the send during which N+1 is adopted
    bool sendFails;
    std::function<void(Interleaved&)> event;
  };
  const Case cases[] = {
      {"manager's CANC", "CANC", false, [](Interleaved& i) { i.renderer.OnCalledOff(false); }},
      {"KVER", "FRER", false,
       [](Interleaved& i) {
         EXPECT_EQ(i.renderer.OnRendererPacket(kCodeKver, Result("KVER", 3), kRenderer),
                   PacketVerdict::kCounts);
       }},
      {"KVER, its cancel sent", "CANC", false,
       [](Interleaved& i) {
         EXPECT_EQ(i.renderer.OnRendererPacket(kCodeKver, Result("KVER", 3), kRenderer),
                   PacketVerdict::kCounts);
       }},
      {"KVFR", "FRCM", false,
       [](Interleaved& i) {
         EXPECT_EQ(i.renderer.OnRendererPacket(kCodeKvfr, Result("KVFR", 3), kRenderer),
                   PacketVerdict::kCounts);
       }},
      {"NEWF whose send fails", "NEWF", true,
       [](Interleaved& i) {
         i.renderer.OnAcknowledged(kAckResult);
         EXPECT_EQ(i.renderer.Assign(4), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Interleaved i;
    i.Rendering();
    if (std::string(c.tagSent) == "NEWF") {
      // Frame 3 done and acknowledged: the next order is frame 4's.
      ASSERT_EQ(i.renderer.OnRendererPacket(kCodeKvfr, Result("KVFR", 3), kRenderer),
                PacketVerdict::kCounts);
    }
    i.AdoptNextDuring(c.tagSent);
    if (c.sendFails) i.fake->QueueSendResults({{1, 0}});
    c.event(i);
    i.fake->duringSend = nullptr;

    ASSERT_NE(i.nextJob, 0u) << "no " << c.tagSent << " went out";
    RendererSnapshot after = i.renderer.Observe();
    EXPECT_EQ(after.job, i.nextJob);
    EXPECT_EQ(after.state, kRendererLoading);
    EXPECT_FALSE(after.cancelled);
    EXPECT_TRUE(FileExists(i.nextFile.c_str()));
    // N+1's renderer is heard as its own, and owes no frame of N's.
    ASSERT_EQ(i.renderer.Launch(), 1);
    size_t before = i.fake->SentPackets().size();
    ASSERT_EQ(i.renderer.OnRendererPacket(kCodeKvrd, Result("KVRD", 0), kNextRenderer),
              PacketVerdict::kCounts);
    i.renderer.TEST_Apply(kCodeKvdn, kNextRenderer);
    EXPECT_EQ(i.TagsSince(before), (std::vector<std::string>{"AACK", "AACK"}));
  }
}

TEST(EventInterleavingTest, ExitDuringARegsSendLeavesTheRegistrationConfirmed) {
  for (bool sendFails : {false, true}) {
    SCOPED_TRACE(sendFails ? "the REGS fails" : "the REGS goes out");
    Interleaved i;
    i.server.TEST_Link().TEST_RegistrationTimer().state = kUnregistered;
    i.fake->duringSend = [&i](const Packet& packet) {
      if (std::memcmp(packet.bytes, "REGS", 4) == 0) i.server.TEST_Link().TEST_ConfirmRegistration();
    };
    if (sendFails) i.fake->QueueSendResults({{1, 0}});
    i.server.TEST_Link().TEST_RunRegistration();
    i.fake->duringSend = nullptr;
    EXPECT_EQ(i.server.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistered);
  }
}

}  // namespace
