// The supervisor on its own: its events in, what the manager and the
// renderer hear out, through fake peers on a fake clock. The renderer
// processes are this test process (which nothing here ends) or stand-ins.
#include "renderer/renderer_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "renderer/stand_in_home.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"

namespace {

std::atomic<uint32_t> fakeNow{0};
uint32_t FakeClock() { return fakeNow.load(); }
void NoSleep(unsigned) {}
// What the next process start gives.
plat::ProcessRecord nextRenderer;
int StartGiven(const char*, const char*, plat::ProcessRecord& record) {
  record = nextRenderer;
  return record.process != 0 ? 1 : 0;
}
int NoUser(char*, unsigned) { return 0; }
int PriorityAllowed(const plat::ProcessRecord&, bool) { return 1; }

const int32_t kJobWords[4] = {11, -22, 33, 0x44332211};
const ConnectionInfo kOldRenderer = RendererEndpoint(0x7F000003, 5001);
const ConnectionInfo kNewRenderer = RendererEndpoint(0x7F000004, 5002);

// A supervisor, its peers and its job files in a stand-in home.
struct Supervised {
  explicit Supervised(StandInHome& inHome)
      : home(inHome), supervisor(peers, limits, {FakeClock, NoSleep, StartGiven, NoUser,
                                               PriorityAllowed, OwnersUnknown}) {}

  uint32_t Adopt(const std::string& name = "job.scn") {
    uint32_t job = 0;
    JobHeader header = HeaderWithWords(kJobWords);
    EXPECT_TRUE(supervisor.AdoptJob(header, home.Job(name, "").c_str(), &job));
    return job;
  }
  // A job whose renderer runs (the given process) and has announced itself.
  void Launch(const plat::ProcessRecord& renderer, const ConnectionInfo* announcedFrom) {
    nextRenderer = renderer;
    ASSERT_EQ(supervisor.Launch(), 1);
    if (announcedFrom != nullptr) supervisor.OnAnnounced(*announcedFrom);
  }
  Packet Result(const char* tag, int32_t frame) {
    Packet packet;
    FrameResult result = MakeFrameResult(frame, 0, "done");
    BuildPacket(packet, tag, result.bytes, kFrameResultSize, 0);
    return packet;
  }

  StandInHome& home;
  FakePeers peers;
  RendererLimits limits;
  RendererSupervisor supervisor;
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() { fakeNow = 5000; }

  // A stand-in that answers nothing; watched by its own record, so that the
  // test can end it.
  plat::ProcessRecord HangingRenderer(plat::ProcessRecord* watcher) {
    plat::ProcessRecord record = home_.Start("hang\nlifetime-ms=120000\n");
    EXPECT_EQ(home_.Receive().tag, "KVRD");
    *watcher = plat::OpenProcessRecord(record.processId);
    return record;
  }

  LogCapture capture_;
  StandInHome home_;
};

TEST_F(SupervisorTest, LateGoingDownReportOfTheLastJobsRendererLeavesTheNewJobAlone) {
  struct Case {
    const char* what;
    int orderSent;  // the new job's NEWF reached its renderer
    uint16_t state;
  };
  const Case cases[] = {
      {"frame handed over", 1, kRendererRendering},
      {"frame owed", 0, kRendererReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Supervised s(home_);
    s.Adopt("old.scn");
    s.Launch(plat::CurrentProcessRecord(), &kOldRenderer);
    uint32_t newJob = s.Adopt("new.scn");
    s.Launch(plat::CurrentProcessRecord(), &kNewRenderer);
    s.peers.QueueSendResults({c.orderSent});
    ASSERT_EQ(s.supervisor.Assign(1), 1);
    size_t before = s.peers.Count();

    ASSERT_EQ(s.supervisor.Refusal(kCodeKvdn, kOldRenderer), nullptr);
    s.supervisor.OnDown(kOldRenderer);

    EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{});
    RendererSnapshot now = s.supervisor.Observe();
    EXPECT_EQ(now.state, c.state);
    EXPECT_EQ(now.job, newJob);
    EXPECT_EQ(now.rendererPort, kNewRenderer.remotePort);
    EXPECT_NE(now.processId, 0u);
    EXPECT_TRUE(capture_.Traced("Kelvo of an earlier job is down"));
  }
}

TEST_F(SupervisorTest, FrameHandedOverAfterAResultToARendererThatExitedIsReported) {
  struct Case {
    const char* what;
    bool resultAcknowledgedFirst;
  };
  // The manager's next NEWF ends the wait for the acknowledgement as the
  // acknowledgement does.
  const Case cases[] = {
      {"AckResult, then NEWF 1", true},
      {"NEWF 1, then AckResult", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Supervised s(home_);
    s.Adopt();
    plat::ProcessRecord watcher;
    s.Launch(HangingRenderer(&watcher), &kNewRenderer);
    ASSERT_EQ(s.supervisor.Assign(0), 1);
    s.supervisor.OnResult(kNewRenderer, s.Result("KVFR", 0));
    // It exits without a going-down report.
    plat::KillProcess(watcher);
    plat::CloseProcess(watcher);
    size_t before = s.peers.Count();
    if (c.resultAcknowledgedFirst) s.supervisor.OnAcknowledged(kAckResult);
    EXPECT_EQ(s.supervisor.Assign(1), 1);
    if (!c.resultAcknowledgedFirst) s.supervisor.OnAcknowledged(kAckResult);
    s.supervisor.Watch();

    EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{"FRER 1 Kelvo rebooted"});
    EXPECT_EQ(s.supervisor.Observe().state, kRendererIdle);
    EXPECT_EQ(s.supervisor.Observe().processId, 0u);
    // Nothing is resent afterwards.
    fakeNow += 30000;
    s.supervisor.Watch();
    EXPECT_EQ(s.peers.Tags(before).size(), 1u);
  }
}

TEST_F(SupervisorTest, FrameResultsAreKeptAndResent) {
  Supervised s(home_);
  s.Adopt();
  s.Launch(plat::CurrentProcessRecord(), &kNewRenderer);
  s.limits.ackTimeout = 1.0f;
  Packet fromRenderer = s.Result("KVFR", 7);
  fromRenderer.bytes[kPayloadOffset + kFrameResultSize] = 0x5A;  // not part of it
  FrameResult result;
  std::memcpy(result.bytes, PacketPayload(fromRenderer), kFrameResultSize);
  auto resend = [&] {
    fakeNow += 1000;
    s.supervisor.Watch();
  };
  // A result not relayed (the manager is going down) leaves none kept.
  s.peers.goingDown = true;
  s.supervisor.OnResult(kNewRenderer, fromRenderer);
  resend();
  s.peers.goingDown = false;
  s.supervisor.OnResult(kNewRenderer, fromRenderer);
  resend();
  s.peers.goingDown = true;
  s.peers.QueueSendResults({0});  // the cancel that follows the error
  s.supervisor.OnResult(kNewRenderer, s.Result("KVER", 7));
  resend();

  std::vector<FakePeers::Sent> sent;
  for (const FakePeers::Sent& one : s.peers.SentPackets()) {
    if (one.toManager && std::memcmp(one.packet.bytes, "AACK", 4) != 0) sent.push_back(one);
  }
  ASSERT_EQ(sent.size(), 4u) << ::testing::PrintToString(s.peers.Tags());
  const uint8_t zeros[kFrameResultSize] = {};
  EXPECT_EQ(std::memcmp(sent[0].packet.bytes, "FRCM", 4), 0);
  EXPECT_EQ(PacketLength(sent[0].packet), kFrameResultSize);
  EXPECT_EQ(std::memcmp(PacketPayload(sent[0].packet), zeros, kFrameResultSize), 0);
  for (int i : {1, 2}) {
    EXPECT_EQ(std::memcmp(PacketPayload(sent[i].packet), result.bytes, kFrameResultSize), 0);
    EXPECT_EQ(PacketPayload(sent[i].packet)[kFrameResultSize], 0);
  }
  EXPECT_EQ(std::memcmp(sent[3].packet.bytes, "FRER", 4), 0);
  EXPECT_EQ(std::memcmp(PacketPayload(sent[3].packet), zeros, kFrameResultSize), 0);
  EXPECT_TRUE(capture_.Traced("Sending Frame Complete Message\n"));
  EXPECT_TRUE(capture_.Traced("Sending Frame Error Message\n"));
}

TEST_F(SupervisorTest, RendererGetsPacketsOnlyOnceItIsKnownAndRunning) {
  struct Case {
    const char* what;
    uint16_t state;
    bool announced;
    bool running;
    int result;
  };
  const Case cases[] = {
      {"idle", kRendererIdle, true, true, 0},
      {"loading", kRendererLoading, false, true, 0},
      {"ready, gone", kRendererReady, true, false, 0},
      {"ready", kRendererReady, true, true, 1},
      {"rendering", kRendererRendering, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Supervised s(home_);
    s.Adopt();
    plat::ProcessRecord watcher;
    s.Launch(c.running ? plat::CurrentProcessRecord() : HangingRenderer(&watcher),
             c.announced ? &kNewRenderer : nullptr);
    if (!c.running) {
      plat::KillProcess(watcher);
      plat::CloseProcess(watcher);
    }
    if (c.state == kRendererRendering) s.supervisor.Assign(3);
    if (c.state == kRendererIdle) s.supervisor.OnAcknowledged(kAckReset);
    ASSERT_EQ(s.supervisor.Observe().state, c.state);
    size_t before = s.peers.Count();
    EXPECT_EQ(s.supervisor.Cancel(), c.result);
    std::vector<FakePeers::Sent> sent = s.peers.SentPackets();
    ASSERT_EQ(sent.size() - before, static_cast<size_t>(c.result));
    if (c.result) {
      EXPECT_EQ(std::memcmp(sent.back().packet.bytes, "CANC", 4), 0);
      EXPECT_EQ(sent.back().remotePort, kNewRenderer.remotePort);
    }
  }
}

}  // namespace
