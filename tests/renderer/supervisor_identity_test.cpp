// What a local program can do to the supervisor's judgement of renderer
// tags: the cost of its datagrams, a launch it reports during, a port of the
// renderer it takes over. Seams stand for the system's socket tables; the
// renderer is this test process, which nothing here ends.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "renderer/renderer_supervisor.h"
#include "renderer/stand_in_home.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/seams.h"

namespace {

// Port to holder (true: the renderer's tree) and socket identity.
struct Socket {
  bool tree;
  uint64_t id;
};
std::map<uint16_t, Socket> sockets;
std::atomic<int> lookups{0};
// A look-up takes 10 ms of the fake clock.
plat::PortOwner HolderOf(uint32_t, uint16_t port, const plat::ProcessRecord& tree) {
  ++lookups;
  fakeNow += 10;
  auto held = sockets.find(port);
  if (held == sockets.end()) return plat::PortOwner::kNone;
  return held->second.tree && tree.process != 0 ? plat::PortOwner::kTree
                                                : plat::PortOwner::kOther;
}
uint64_t SocketOf(uint32_t, uint16_t port) {
  auto held = sockets.find(port);
  return held == sockets.end() ? plat::kSocketNone : held->second.id;
}

// What a datagram that arrives during the start does: delivered from the
// start itself, as the datagram thread would deliver it meanwhile.
RendererSupervisor* startedBy = nullptr;
std::vector<PacketVerdict> duringStart;
plat::ProcessRecord nextRenderer;
int StartReporting(const char*, const char*, plat::ProcessRecord& record) {
  record = nextRenderer.process != 0 ? nextRenderer : plat::CurrentProcessRecord();
  if (startedBy != nullptr) duringStart.push_back(Deliver(*startedBy, kCodeKvrd, RendererEndpoint(0x7F000001, 6001)));
  return 1;
}

const ConnectionInfo kRenderer = RendererEndpoint(0x7F000001, 6001);

struct Judged {
  explicit Judged(StandInHome& home, decltype(RendererSystem::portOwner) owners = HolderOf)
      : supervisor(peers, limits, registry,
                   {FakeClock, NoSleep, StartReporting, NoUser, PriorityAllowed, owners,
                    SocketOf}) {
    supervisor.LoadOwnAddresses();
    uint32_t job = 0;
    EXPECT_TRUE(supervisor.AdoptJob(JobHeader{}, home.Job("job.scn", "").c_str(), &job));
  }
  void Launch() { ASSERT_EQ(supervisor.Launch(), 1); }
  Packet Result(const char* tag) {
    Packet packet;
    FrameResult result = MakeFrameResult(1, 0, "done");
    BuildPacket(packet, tag, result.bytes, kFrameResultSize, 0);
    return packet;
  }

  FakePeers peers;
  RendererLimits limits;
  metrics::Registry registry;
  RendererSupervisor supervisor;
};

class SupervisorIdentityTest : public ::testing::Test {
 protected:
  SupervisorIdentityTest() {
    fakeNow = 5000;
    sockets.clear();
    lookups = 0;
    startedBy = nullptr;
    duringStart.clear();
  }
  ~SupervisorIdentityTest() override { nextRenderer = plat::ProcessRecord{}; }
  LogCapture capture_;
  StandInHome home_;
};

// A stranger's next datagram from the same endpoint costs no look-up; from
// ever new ports, look-ups take no more of a second than the bound (here 20
// of 10 ms), the rest are dropped as not judged.
TEST_F(SupervisorIdentityTest, StrangersCostALookupOncePerEndpointAndABoundedFewASecond) {
  Judged j(home_);
  j.Launch();
  sockets[7000] = Socket{false, 70};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Deliver(j.supervisor, kCodeKvrd, RendererEndpoint(0x7F000001, 7000)),
              PacketVerdict::kRendererElsewhere);
  }
  EXPECT_EQ(lookups.load(), 1);

  int notJudged = 0;
  for (uint16_t port = 7100; port < 7150; ++port) {
    notJudged += Deliver(j.supervisor, kCodeKvrd, RendererEndpoint(0x7F000001, port)) ==
                 PacketVerdict::kNotJudged;
  }
  EXPECT_EQ(lookups.load(), 1 + 19);
  EXPECT_EQ(notJudged, 50 - 19);
  // The next second judges again; the renderer is heard as ever.
  fakeNow += 1000;
  sockets[6001] = Socket{true, 61};
  EXPECT_EQ(Deliver(j.supervisor, kCodeKvrd, kRenderer), PacketVerdict::kCounts);
  EXPECT_EQ(j.peers.Tags().back(), "AACK " + std::to_string(kAckReady));
}

// The renderer reports before its start has returned: held, with no look-up
// and no wait, and judged once the launch is over.
TEST_F(SupervisorIdentityTest, ReportDuringTheStartIsHeldAndJudgedWhenTheLaunchReturns) {
  Judged j(home_);
  sockets[6001] = Socket{true, 61};
  startedBy = &j.supervisor;
  j.Launch();
  ASSERT_EQ(duringStart.size(), 1u);
  EXPECT_EQ(duringStart[0], PacketVerdict::kCounts);
  EXPECT_EQ(j.peers.Tags(), (std::vector<std::string>{"AACK " + std::to_string(kAckReady)}));
  EXPECT_EQ(j.supervisor.Observe().state, kRendererReady);
  EXPECT_EQ(lookups.load(), 1);
}

// The renderer's endpoint counts while its checked socket is the one there:
// another socket on its port (its socket closed, the port taken) is judged
// afresh; with no socket left only a going-down report counts.
TEST_F(SupervisorIdentityTest, RememberedEndpointCountsOnlyWhileItsSocketIsThere) {
  struct Case {
    const char* what;
    bool taken;  // else the port is left free
    uint16_t code;
    PacketVerdict refusal;
    int lookups;
  };
  const Case cases[] = {
      {"taken, KVRD", true, kCodeKvrd, PacketVerdict::kRendererElsewhere, 2},
      {"taken, KVFR", true, kCodeKvfr, PacketVerdict::kRendererElsewhere, 1},
      {"taken, KVDN", true, kCodeKvdn, PacketVerdict::kRendererElsewhere, 2},
      {"free, KVRD", false, kCodeKvrd, PacketVerdict::kNotThisMachine, 1},
      {"free, KVFR", false, kCodeKvfr, PacketVerdict::kCounts, 1},
      {"free, KVDN", false, kCodeKvdn, PacketVerdict::kCounts, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sockets.clear();
    lookups = 0;
    Judged j(home_);
    j.Launch();
    sockets[6001] = Socket{true, 61};
    ASSERT_EQ(Deliver(j.supervisor, kCodeKvrd, kRenderer), PacketVerdict::kCounts);
    // Heard again from the same socket without a look-up.
    ASSERT_EQ(Deliver(j.supervisor, kCodeKvrd, kRenderer), PacketVerdict::kCounts);
    ASSERT_EQ(lookups.load(), 1);
    ASSERT_EQ(j.supervisor.Assign(1), 1);
    if (c.taken) {
      sockets[6001] = Socket{false, 62};
    } else {
      sockets.erase(6001);
    }
    PacketVerdict refusal = c.code == kCodeKvfr
                                ? j.supervisor.OnRendererPacket(c.code, j.Result("KVFR"), kRenderer)
                                : Deliver(j.supervisor, c.code, kRenderer);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(lookups.load(), c.lookups);
    if (c.taken) {
      // Judged another program's, the port is no longer where results come
      // from.
      EXPECT_NE(j.supervisor.OnRendererPacket(kCodeKvfr, j.Result("KVFR"), kRenderer),
                PacketVerdict::kCounts);
      EXPECT_EQ(j.supervisor.Observe().state, kRendererRendering);
    }
  }
}

// Once the renderer has ended, its endpoint speaks only for its going down
// and for the result it sent as it went.
TEST_F(SupervisorIdentityTest, EndpointOfARendererThatEndedCountsOnlyForItsGoingDown) {
  struct Case {
    const char* what;
    uint16_t code;
    bool socketLeft;
    PacketVerdict refusal;
  };
  const Case cases[] = {
      {"KVRD", kCodeKvrd, true, PacketVerdict::kRendererElsewhere},
      {"KVDN", kCodeKvdn, true, PacketVerdict::kCounts},
      {"KVFR, its socket still there", kCodeKvfr, true, PacketVerdict::kCounts},
      {"KVFR, its socket gone", kCodeKvfr, false, PacketVerdict::kCounts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nextRenderer = home_.Start("hang\nlifetime-ms=120000\n");
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    plat::ProcessRecord watcher = plat::OpenProcessRecord(nextRenderer.processId);
    sockets.clear();
    Judged j(home_);
    j.Launch();
    sockets[6001] = Socket{true, 61};
    ASSERT_EQ(Deliver(j.supervisor, kCodeKvrd, kRenderer), PacketVerdict::kCounts);
    ASSERT_EQ(j.supervisor.Assign(1), 1);
    plat::KillProcess(watcher);
    plat::CloseProcess(watcher);
    if (!c.socketLeft) sockets.erase(6001);
    PacketVerdict refusal = c.code == kCodeKvfr
                                ? j.supervisor.OnRendererPacket(c.code, j.Result("KVFR"), kRenderer)
                                : Deliver(j.supervisor, c.code, kRenderer);
    EXPECT_EQ(refusal, c.refusal);
  }
}

// Where owners are not named, an announcement that comes before the job on
// hand has a renderer is the earlier job's renderer's: that one is ended,
// and the manager hears nothing.
TEST_F(SupervisorIdentityTest, UnnamedAnnouncementBeforeTheJobsLaunchIsTheEarlierRenderers) {
  Judged j(home_, OwnersUnknown);
  j.Launch();
  ASSERT_EQ(Deliver(j.supervisor, kCodeKvrd, kRenderer), PacketVerdict::kCounts);
  uint32_t next = 0;
  ASSERT_TRUE(j.supervisor.AdoptJob(JobHeader{}, home_.Job("next.scn", "").c_str(), &next));
  size_t before = j.peers.Count();
  EXPECT_EQ(Deliver(j.supervisor, kCodeKvrd, RendererEndpoint(0x7F000001, 6002)),
            PacketVerdict::kCounts);
  EXPECT_EQ(j.peers.Tags(before), std::vector<std::string>{});
  EXPECT_TRUE(capture_.Traced("Kelvo of an earlier job reported ready: it is ended"));
  EXPECT_EQ(j.supervisor.Observe().state, kRendererLoading);
  EXPECT_EQ(j.supervisor.Observe().job, next);
  // Its own renderer, once launched, is heard.
  j.Launch();
  EXPECT_EQ(Deliver(j.supervisor, kCodeKvrd, RendererEndpoint(0x7F000001, 6003)),
            PacketVerdict::kCounts);
  EXPECT_EQ(j.peers.Tags(before), (std::vector<std::string>{"AACK " + std::to_string(kAckReady)}));
}

}  // namespace
