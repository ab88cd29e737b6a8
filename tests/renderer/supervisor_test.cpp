// The supervisor on its own: its events in, what the manager and the
// renderer hear out, through fake peers on a fake clock. The renderer
// processes are this test process (which nothing here ends) or stand-ins.
#include "renderer/renderer_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "env/metrics.h"
#include "renderer/stand_in_home.h"
#include "renderer/supervised.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/seams.h"

namespace {

// The sockets of this machine: port to the process id that holds it.
std::map<uint16_t, uint32_t> socketHolders;
// Set to false, this makes HolderOf answer kUnknown for every port, as on a system that names no
// socket holders. The fixture sets it back to true, since a file-level variable keeps its value
// from one test to the next.
bool ownersNamed = true;
// Counts the calls of HolderOf, so that a test can tell an answer from a fresh lookup from one the
// supervisor remembered.
std::atomic<int> lookups{0};
// Stands in for the system's socket table. The address is ignored, so one port has one holder
// whatever address a report came from. The count goes up before anything is decided, so an answer
// of kUnknown is counted too.
plat::PortOwner HolderOf(uint32_t, uint16_t port, const plat::ProcessRecord& tree) {
  ++lookups;
  if (!ownersNamed) return plat::PortOwner::kUnknown;
  auto held = socketHolders.find(port);
  if (held == socketHolders.end()) return plat::PortOwner::kNone;
  // A record without a process handle owns nothing, even when its id happens to equal the
  // holder's. Only the id of the record itself is compared, so a socket belongs to the tree here
  // only if the map names the renderer's own id.
  return tree.process != 0 && held->second == tree.processId ? plat::PortOwner::kTree
                                                             : plat::PortOwner::kOther;
}

const ConnectionInfo kOldRenderer = RendererEndpoint(0x7F000003, 5001);
const ConnectionInfo kNewRenderer = RendererEndpoint(0x7F000004, 5002);

class SupervisorTest : public ::testing::Test {
 protected:
  // Runs once per test, not once per case. Tests that loop over cases and fill the socket map
  // therefore clear it again at the top of each pass.
  SupervisorTest() {
    fakeNow = 5000;
    socketHolders.clear();
    ownersNamed = true;
    lookups = 0;
  }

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

// Both launches use the record of this test process, so the process id cannot tell the two jobs
// apart. The KVDN has to be matched to the old job by its endpoint, and it must leave the new
// job's state, port and process as they were.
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
    // The queued number is the result of the next send, which is the NEWF. With 1 the state
    // becomes rendering. With 0 the send fails and the state stays ready, yet Assign still returns
    // 1, because the frame has been accepted and is owed to the renderer.
    s.peers.QueueSendResults({c.orderSent});
    ASSERT_EQ(s.supervisor.Assign(1), 1);
    // Taken after Assign, so that the order for frame 1 is not among the packets compared below.
    size_t before = s.peers.Count();

    ASSERT_EQ(Deliver(s.supervisor, kCodeKvdn, kOldRenderer), PacketVerdict::kCounts);

    EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{});
    RendererSnapshot now = s.supervisor.Observe();
    EXPECT_EQ(now.state, c.state);
    EXPECT_EQ(now.job, newJob);
    EXPECT_EQ(now.rendererPort, kNewRenderer.remotePort);
    EXPECT_NE(now.processId, 0u);
    EXPECT_TRUE(capture_.Traced("Kelvo of an earlier job is down"));
  }
}

// The renderer delivers frame 0 and dies without a word while its result is still unacknowledged.
// Frame 1 is then accepted, since nothing has noticed the exit yet, and it is Watch that finds the
// process gone and reports the frame. Whichever of the acknowledgement and the new order comes
// first, the manager must hear of frame 1 exactly once.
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
    s.supervisor.TEST_Apply(kCodeKvfr, kNewRenderer, s.Result("KVFR", 0));
    // It exits without a going-down report.
    plat::KillProcess(watcher);
    plat::CloseProcess(watcher);
    // Leaves out what was sent for frame 0. The exact match below then also shows that frame 0 was
    // not sent again and that no order went to the renderer that had gone.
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

// Four packets are expected. The first KVFR comes while the manager is going down and is not
// relayed, so the resend carries a payload of zeros. The second KVFR is relayed and then resent,
// which gives two packets with the renderer's bytes. The KVER is again not relayed, and its resend
// is an FRER of zeros: the bytes of frame 7 kept before must not turn up in it.
TEST_F(SupervisorTest, FrameResultsAreKeptAndResent) {
  Supervised s(home_);
  s.Adopt();
  s.Launch(plat::CurrentProcessRecord(), &kNewRenderer);
  s.limits.ackTimeout = 1.0f;
  Packet fromRenderer = s.Result("KVFR", 7);
  // A marker one byte past the end of the frame result. If the supervisor copied more than
  // kFrameResultSize bytes, the marker would show in the relayed packets, where that byte is
  // checked to be 0.
  fromRenderer.bytes[kPayloadOffset + kFrameResultSize] = 0x5A;  // not part of it
  FrameResult result;
  std::memcpy(result.bytes, PacketPayload(fromRenderer), kFrameResultSize);
  auto resend = [&] {
    // The acknowledgement time-out is set to 1 s, so a step of 1000 ms is just enough for Watch to
    // send again.
    fakeNow += 1000;
    s.supervisor.Watch();
  };
  // A result not relayed (the manager is going down) leaves none kept.
  s.peers.goingDown = true;
  s.supervisor.TEST_Apply(kCodeKvfr, kNewRenderer, fromRenderer);
  resend();
  s.peers.goingDown = false;
  s.supervisor.TEST_Apply(kCodeKvfr, kNewRenderer, fromRenderer);
  resend();
  s.peers.goingDown = true;
  s.peers.QueueSendResults({0});  // the cancel that follows the error
  s.supervisor.TEST_Apply(kCodeKver, kNewRenderer, s.Result("KVER", 7));
  resend();

  std::vector<FakePeers::Sent> sent;
  for (const FakePeers::Sent& one : s.peers.SentPackets()) {
    // Leaves out what went to the renderer, such as the cancel, and the AACK packets to the
    // manager, so that the indexes below count frame messages alone.
    if (one.toManager && std::memcmp(one.packet.bytes, "AACK", 4) != 0) sent.push_back(one);
  }
  // Has to stop the test on a mismatch, because the checks below index up to sent[3].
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

// A cancel goes out only if the renderer has announced itself, its process runs and the state is
// ready or rendering. The return value of CancelAndRemoveJobFiles must agree with the number of
// packets sent, 0 or 1.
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
    // The idle case starts out announced and running like the ready one; the acknowledged reset is
    // what takes it to idle.
    if (c.state == kRendererIdle) s.supervisor.OnAcknowledged(kAckReset);
    // In the "ready, gone" case the state is still ready, because Watch has not run since the
    // process was killed. The state alone is therefore not enough to decide whether to send.
    ASSERT_EQ(s.supervisor.Observe().state, c.state);
    size_t before = s.peers.Count();
    EXPECT_EQ(s.supervisor.CancelAndRemoveJobFiles(), c.result);
    std::vector<FakePeers::Sent> sent = s.peers.SentPackets();
    ASSERT_EQ(sent.size() - before, static_cast<size_t>(c.result));
    if (c.result) {
      EXPECT_EQ(std::memcmp(sent.back().packet.bytes, "CANC", 4), 0);
      EXPECT_EQ(sent.back().remotePort, kNewRenderer.remotePort);
    }
  }
}

// What the renderer went through, as the metrics count it.
TEST_F(SupervisorTest, EachRendererOutcomeRaisesItsCounter) {
  enum Step { kFrameDone, kFrameFailed, kDownWhileLoading, kOwedThenDown, kUnacknowledged,
              kOverdue };
  struct Case {
    const char* what;
    Step step;
    metrics::Counter counted;
    uint64_t times;
  };
  const Case cases[] = {
      {"frame complete", kFrameDone, metrics::kFramesCompleted, 1},
      {"frame error", kFrameFailed, metrics::kFramesInError, 1},
      {"down before it was ready", kDownWhileLoading, metrics::kRendererFailedStarts, 1},
      {"owed frame, then down", kOwedThenDown, metrics::kFramesLost, 1},
      {"result resent", kUnacknowledged, metrics::kResultsResent, 1},
      {"result given up", kUnacknowledged, metrics::kResultsGivenUp, 1},
      {"over the render time-out", kOverdue, metrics::kRenderersEndedByForce, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Supervised s(home_);
    s.limits.ackTimeout = 1.0f;
    s.limits.ackRetries = 1;
    s.Adopt();
    uint64_t launches = s.registry.Read(metrics::kRendererLaunches);
    // Counters are compared as differences from here, so the test does not depend on what they
    // held before the launch.
    uint64_t before = s.registry.Read(c.counted);
    plat::ProcessRecord watcher;
    bool announced = c.step != kDownWhileLoading;
    s.Launch(c.step == kOverdue ? HangingRenderer(&watcher) : plat::CurrentProcessRecord(),
             announced ? &kNewRenderer : nullptr);
    EXPECT_EQ(s.registry.Read(metrics::kRendererLaunches), launches + 1);
    switch (c.step) {
      case kFrameDone:
      case kUnacknowledged:
        s.supervisor.TEST_Apply(kCodeKvfr, kNewRenderer, s.Result("KVFR", 1));
        // With a time-out of 1 s and one retry, the first pass at 1001 ms resends the result and
        // the second gives it up, so each of those counters rises by 1. The completed-frames
        // counter must also stay at 1: a resend is not another frame.
        for (int pass = 0; pass < 2; ++pass) {
          fakeNow += 1001;
          s.supervisor.Watch();
        }
        break;
      case kFrameFailed:
        s.supervisor.TEST_Apply(kCodeKver, kNewRenderer, s.Result("KVER", 1));
        break;
      case kDownWhileLoading:
      case kOwedThenDown:
        // The failed send leaves frame 2 owed, so the KVDN that follows loses a frame. Without an
        // announcement or a frame, the same KVDN counts as a failed start instead.
        if (c.step == kOwedThenDown) {
          s.peers.QueueSendResults({0});
          ASSERT_EQ(s.supervisor.Assign(2), 1);
        }
        s.supervisor.TEST_Apply(kCodeKvdn, kNewRenderer);
        break;
      case kOverdue:
        ASSERT_EQ(s.supervisor.Assign(2), 1);
        // One second past the render time-out, turned into milliseconds for the fake clock.
        fakeNow += (s.limits.renderTimeout + 1) * 1000;
        s.supervisor.Watch();
        break;
    }
    EXPECT_EQ(s.registry.Read(c.counted), before + c.times);
    if (c.step == kOverdue) plat::CloseProcess(watcher);
  }
}

// Who a renderer tag counts from, by the holder of the socket it came from;
// by its address where the system names no holders.
TEST_F(SupervisorTest, RendererTagsCountFromTheRenderersTreeAndAUsersSessionFromAnyProgram) {
  enum Holder { kRenderer, kOtherProgram, kNobody };
  struct Case {
    const char* what;
    bool named;
    uint16_t code;
    Holder holder;
    bool rendererEnded;
    bool userSession;
    PacketVerdict refusal;
  };
  const Case cases[] = {
      {"KVRD of the renderer", true, kCodeKvrd, kRenderer, false, false, PacketVerdict::kCounts},
      {"KVRD of another program", true, kCodeKvrd, kOtherProgram, false, false,
       PacketVerdict::kRendererElsewhere},
      {"KVRD of no socket", true, kCodeKvrd, kNobody, false, false, PacketVerdict::kNotThisMachine},
      {"KVDN of the renderer", true, kCodeKvdn, kRenderer, false, false, PacketVerdict::kCounts},
      {"KVDN of another program", true, kCodeKvdn, kOtherProgram, false, false,
       PacketVerdict::kRendererElsewhere},
      {"KVDN of no socket, the renderer runs", true, kCodeKvdn, kNobody, false, false,
       PacketVerdict::kNotThisMachine},
      {"KVDN of no socket, the renderer just ended", true, kCodeKvdn, kNobody, true, false,
       PacketVerdict::kCounts},
      {"KVRD of no socket, the renderer just ended", true, kCodeKvrd, kNobody, true, false,
       PacketVerdict::kNotThisMachine},
      {"KVDN of a socket going, the renderer just ended", true, kCodeKvdn, kOtherProgram, true,
       false, PacketVerdict::kCounts},
      {"KVUP of another program", true, kCodeKvup, kOtherProgram, false, false,
       PacketVerdict::kCounts},
      {"KVUP of no socket", true, kCodeKvup, kNobody, false, false, PacketVerdict::kNotThisMachine},
      {"KVDN of another program in a user's session", true, kCodeKvdn, kOtherProgram, false, true,
       PacketVerdict::kCounts},
      {"KVDN of no socket in a user's session", true, kCodeKvdn, kNobody, false, true,
       PacketVerdict::kNotThisMachine},
      {"unnamed: KVRD of another program", false, kCodeKvrd, kOtherProgram, false, false,
       PacketVerdict::kCounts},
      {"unnamed: KVDN of no socket, the renderer runs", false, kCodeKvdn, kNobody, false, false,
       PacketVerdict::kCounts},
  };
  // Another port than the 6001 used for the report under test. The KVDN in a user's session thus
  // comes from a different socket than the KVUP that opened the session.
  const ConnectionInfo kUser = RendererEndpoint(0x7F000001, 6100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socketHolders.clear();
    ownersNamed = c.named;
    Supervised s(home_, HolderOf);
    s.Adopt();
    plat::ProcessRecord watcher;
    plat::ProcessRecord renderer = HangingRenderer(&watcher);
    // Launched without an endpoint, so the supervisor has none on record and must look up the
    // holder of the first report's socket.
    s.Launch(renderer, nullptr);
    const uint16_t port = 6001;
    if (c.holder == kRenderer) socketHolders[port] = renderer.processId;
    // This test process plays the other program: it exists and holds the port, but its id is not
    // the renderer's.
    if (c.holder == kOtherProgram) socketHolders[port] = plat::CurrentProcessRecord().processId;
    if (c.userSession) {
      // The session's own socket needs a holder as well, since a KVUP from no socket is refused.
      socketHolders[kUser.remotePort] = plat::CurrentProcessRecord().processId;
      ASSERT_EQ(Deliver(s.supervisor, kCodeKvup, kUser), PacketVerdict::kCounts);
    }
    if (c.rendererEnded) {
      plat::KillProcess(watcher);
      // The exit has to be complete before the report is delivered, or the case could be judged as
      // if the renderer still ran.
      ASSERT_TRUE(AwaitExit(watcher));
    }
    PacketVerdict refusal = Deliver(s.supervisor, c.code, RendererEndpoint(0x7F000001, port));
    EXPECT_EQ(refusal, c.refusal);
    // Not from this machine's addresses, whoever holds the port.
    EXPECT_EQ(Deliver(s.supervisor, c.code, RendererEndpoint(0xC0000207, port)),
              PacketVerdict::kNotThisMachine);
    plat::KillProcess(watcher);
    plat::CloseProcess(watcher);
  }
}

// An endpoint found to be the renderer's stays so: looked up once, and its
// reports count after its socket is gone. Its user's session ends from the
// endpoint that opened it.
TEST_F(SupervisorTest, EndpointsFoundToBeTheRenderersAreLookedUpOnceAndOutliveTheirSockets) {
  Supervised s(home_, HolderOf);
  s.Adopt();
  plat::ProcessRecord watcher;
  plat::ProcessRecord renderer = HangingRenderer(&watcher);
  s.Launch(renderer, nullptr);
  const ConnectionInfo endpoint = RendererEndpoint(0x7F000001, 6001);
  socketHolders[6001] = renderer.processId;
  ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, endpoint), PacketVerdict::kCounts);
  ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, endpoint), PacketVerdict::kCounts);
  EXPECT_EQ(lookups.load(), 1);
  // From here a lookup would find no holder. The renderer still runs, so the KVDN below cannot
  // count by the rule for one that has just ended; it counts because the endpoint is remembered,
  // and the lookup count stays at 1.
  socketHolders.clear();
  EXPECT_EQ(Deliver(s.supervisor, kCodeKvdn, endpoint), PacketVerdict::kCounts);
  EXPECT_EQ(lookups.load(), 1);

  const ConnectionInfo user = RendererEndpoint(0x7F000001, 6100);
  socketHolders[6100] = plat::CurrentProcessRecord().processId;
  ASSERT_EQ(Deliver(s.supervisor, kCodeKvup, user), PacketVerdict::kCounts);
  // A KVDN from no socket is refused in a user's session when it comes from an unknown endpoint.
  // This one counts because it comes from the endpoint that sent the KVUP.
  socketHolders.clear();
  EXPECT_EQ(Deliver(s.supervisor, kCodeKvdn, user), PacketVerdict::kCounts);
  plat::KillProcess(watcher);
  plat::CloseProcess(watcher);
}

// Job A's renderer is still loading (it never announced itself) when job B
// arrives, with or without the manager's ENDJ before. A's report counts for
// A alone: its KVRD ends it, its KVDN ends only it; once B's launch has
// ended A, a report from A's socket, now gone, is from no one. B's renderer
// is launched and heard as usual, and the manager hears nothing else.
TEST_F(SupervisorTest, EarlierJobsRendererCountsForItsOwnJobAnnouncedOrNot) {
  struct Case {
    const char* what;
    uint16_t code;
    bool endOfJobFirst;
    bool afterNewLaunch;
  };
  const Case cases[] = {
      {"KVRD", kCodeKvrd, false, false},
      {"ENDJ, KVRD", kCodeKvrd, true, false},
      {"KVDN", kCodeKvdn, false, false},
      {"ENDJ, KVDN", kCodeKvdn, true, false},
      {"B launched, KVRD", kCodeKvrd, false, true},
      {"B launched, ENDJ, KVDN", kCodeKvdn, true, true},
  };
  const ConnectionInfo fromA = RendererEndpoint(0x7F000001, 6001);
  const ConnectionInfo fromB = RendererEndpoint(0x7F000001, 6002);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socketHolders.clear();
    Supervised s(home_, HolderOf);
    s.Adopt("a.scn");
    plat::ProcessRecord watcherA;
    plat::ProcessRecord rendererA = HangingRenderer(&watcherA);
    s.Launch(rendererA, nullptr);
    socketHolders[6001] = rendererA.processId;
    if (c.endOfJobFirst) s.supervisor.OnCalledOff(true);
    uint32_t jobB = s.Adopt("b.scn");
    size_t before = s.peers.Count();
    // B's renderer is this test process, so its id differs from A's and the snapshot shows which
    // of the two the supervisor holds.
    const plat::ProcessRecord rendererB = plat::CurrentProcessRecord();
    socketHolders[6002] = rendererB.processId;
    if (c.afterNewLaunch) {
      s.Launch(rendererB, nullptr);
      // Launching B is what ends A. Only after the exit is A's port taken from the map, as its
      // socket would close with it. A never announced itself, so no remembered endpoint can vouch
      // for the report that follows, and it is refused.
      ASSERT_TRUE(AwaitExit(watcherA));
      socketHolders.erase(6001);
    }

    PacketVerdict refusal = Deliver(s.supervisor, c.code, fromA);
    if (c.afterNewLaunch) {
      EXPECT_EQ(refusal, PacketVerdict::kNotThisMachine);
    } else {
      ASSERT_EQ(refusal, PacketVerdict::kCounts);
      EXPECT_TRUE(AwaitExit(watcherA));
      RendererSnapshot now = s.supervisor.Observe();
      EXPECT_EQ(now.state, kRendererLoading);
      EXPECT_EQ(now.job, jobB);
      // The ENDJ was meant for job A; its cancelled mark must not carry over to job B.
      EXPECT_FALSE(now.cancelled);
      EXPECT_EQ(now.processId, 0u);
      // In these cases B is launched only after A's report was handled, so both branches come to
      // the KVRD below with B launched and not yet announced.
      s.Launch(rendererB, nullptr);
    }
    ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, fromB), PacketVerdict::kCounts);
    // The exact list shows that the manager hears only that B is ready: no lost frame, failed
    // start or idle message on account of A.
    EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{"AACK " + std::to_string(kAckReady)});
    RendererSnapshot ready = s.supervisor.Observe();
    EXPECT_EQ(ready.state, kRendererReady);
    EXPECT_EQ(ready.rendererPort, fromB.remotePort);
    EXPECT_EQ(ready.processId, rendererB.processId);
    plat::KillProcess(watcherA);
    plat::CloseProcess(watcherA);
  }
}

}  // namespace
