// The supervisor's endpoint memory, kill timing, owed frames and loading
// time-out, through its public events on a fake clock whose waits pass at
// once. The renderers are stand-ins that answer nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "renderer/renderer_supervisor.h"
#include "renderer/stand_in_home.h"
#include "renderer/supervised.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/seams.h"

namespace {

// A wait costs its time on the clock, so that a renderer left to a bounded
// wait instead of ended shows in the time.
void ClockSleep(unsigned milliseconds) { fakeNow += milliseconds; }

// The sockets of this machine by address and port, to the process id that
// holds each.
std::map<std::pair<uint32_t, uint16_t>, uint32_t> socketHolders;
std::atomic<int> lookups{0};
plat::PortOwner HolderOf(uint32_t address, uint16_t port, const plat::ProcessRecord& tree) {
  ++lookups;
  auto held = socketHolders.find({address, port});
  if (held == socketHolders.end()) return plat::PortOwner::kNone;
  return tree.process != 0 && held->second == tree.processId ? plat::PortOwner::kTree
                                                             : plat::PortOwner::kOther;
}

constexpr uint32_t kLoopback = 0x7F000001;
ConnectionInfo Local(uint16_t port) { return RendererEndpoint(kLoopback, port); }
const std::string kAckIdleTag = "AACK " + std::to_string(kAckIdle);

class SupervisorPinsTest : public ::testing::Test {
 protected:
  SupervisorPinsTest() {
    fakeNow = 5000;
    socketHolders.clear();
    lookups = 0;
  }
  ~SupervisorPinsTest() override { nextRenderer = plat::ProcessRecord{}; }

  // A stand-in that answers nothing, and a record of it for the test to end
  // or watch it by.
  plat::ProcessRecord HangingRenderer(plat::ProcessRecord* watcher) {
    plat::ProcessRecord record = home_.Start("hang\nlifetime-ms=120000\n");
    EXPECT_EQ(home_.Receive().tag, "KVRD");
    *watcher = plat::OpenProcessRecord(record.processId);
    return record;
  }
  static void End(plat::ProcessRecord& watcher) {
    if (plat::ProcessStillActive(watcher)) plat::KillProcess(watcher);
    plat::CloseProcess(watcher);
  }

  LogCapture capture_;
  StandInHome home_;
};

// A report from another address on the renderer's port is another socket:
// its holder is looked up and it counts as that holder's.
TEST_F(SupervisorPinsTest, RememberedEndpointIsItsAddressAndPortTogether) {
  enum Holder { kOtherProgram, kNobody };
  struct Case {
    const char* what;
    uint16_t code;
    Holder holder;
    PacketVerdict refusal;
  };
  const Case cases[] = {
      {"KVDN of another program", kCodeKvdn, kOtherProgram, PacketVerdict::kRendererElsewhere},
      {"KVDN of no socket", kCodeKvdn, kNobody, PacketVerdict::kNotThisMachine},
      {"KVRD of no socket", kCodeKvrd, kNobody, PacketVerdict::kNotThisMachine},
  };
  const ConnectionInfo fromRenderer = Local(6001);
  const ConnectionInfo samePort = RendererEndpoint(0x7F000002, 6001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socketHolders.clear();
    Supervised s(home_, HolderOf, ClockSleep);
    s.Adopt();
    plat::ProcessRecord watcher;
    plat::ProcessRecord renderer = HangingRenderer(&watcher);
    s.Launch(renderer);
    socketHolders[{kLoopback, 6001}] = renderer.processId;
    if (c.holder == kOtherProgram) {
      socketHolders[{samePort.address, 6001}] = plat::CurrentProcessRecord().processId;
    }
    ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, fromRenderer), PacketVerdict::kCounts);
    size_t before = s.peers.Count();
    int looked = lookups.load();

    EXPECT_EQ(Deliver(s.supervisor, c.code, samePort), c.refusal);
    EXPECT_EQ(lookups.load(), looked + 1);
    EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{});
    RendererSnapshot now = s.supervisor.Observe();
    EXPECT_EQ(now.state, kRendererReady);
    EXPECT_EQ(now.rendererAddress, kLoopback);
    EXPECT_EQ(now.rendererPort, 6001);
    End(watcher);
  }
}

// The renderer and three of its helpers report; once every socket is closed
// (the renderer has not exited yet) the renderer's going-down report still
// counts for its launch, without a lookup, whether or not the next job has
// arrived.
TEST_F(SupervisorPinsTest, LaunchRemembersItsRenderersAndHelpersEndpointsPastTheirSockets) {
  struct Case {
    const char* what;
    bool nextJobFirst;
  };
  const Case cases[] = {
      {"job on hand", false},
      {"the next job has arrived", true},
  };
  const uint16_t ports[] = {6001, 6002, 6003, 6004};  // the renderer's first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socketHolders.clear();
    Supervised s(home_, HolderOf, ClockSleep);
    uint32_t job = s.Adopt("a.scn");
    plat::ProcessRecord watcher;
    plat::ProcessRecord renderer = HangingRenderer(&watcher);
    s.Launch(renderer);
    for (uint16_t port : ports) socketHolders[{kLoopback, port}] = renderer.processId;
    ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, Local(ports[0])), PacketVerdict::kCounts);
    // What a helper is told does not matter here, only that it was checked.
    for (size_t i = 1; i < sizeof ports / sizeof ports[0]; ++i) {
      Deliver(s.supervisor, kCodeKvrd, Local(ports[i]));
    }
    socketHolders.clear();
    if (c.nextJobFirst) job = s.Adopt("b.scn");
    size_t before = s.peers.Count();
    int looked = lookups.load();

    EXPECT_EQ(Deliver(s.supervisor, kCodeKvdn, Local(ports[0])), PacketVerdict::kCounts);
    EXPECT_EQ(lookups.load(), looked);
    EXPECT_TRUE(AwaitExit(watcher));
    RendererSnapshot now = s.supervisor.Observe();
    EXPECT_EQ(now.job, job);
    EXPECT_EQ(now.processId, 0u);
    if (c.nextJobFirst) {
      EXPECT_EQ(now.state, kRendererLoading);
      EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{});
    } else {
      EXPECT_EQ(now.state, kRendererIdle);
      EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{kAckIdleTag});
    }
    End(watcher);
  }
}

// Job A's renderer announced itself and a helper of it was checked; job B's
// renderer runs, or has just ended unseen. A's helper, still holding its
// socket, reports going down: that is A's, and B is left alone.
TEST_F(SupervisorPinsTest, PreviousLaunchKeepsItsEndpointsPastTheNextLaunch) {
  struct Case {
    const char* what;
    bool newRendererEnded;
  };
  const Case cases[] = {
      {"B's renderer runs", false},
      {"B's renderer has just ended", true},
  };
  const ConnectionInfo rendererA = Local(6001);
  const ConnectionInfo helperA = Local(6002);
  const ConnectionInfo rendererB = Local(6005);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socketHolders.clear();
    Supervised s(home_, HolderOf, ClockSleep);
    s.Adopt("a.scn");
    plat::ProcessRecord watcherA;
    plat::ProcessRecord processA = HangingRenderer(&watcherA);
    s.Launch(processA);
    socketHolders[{kLoopback, rendererA.remotePort}] = processA.processId;
    socketHolders[{kLoopback, helperA.remotePort}] = processA.processId;
    ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, rendererA), PacketVerdict::kCounts);
    Deliver(s.supervisor, kCodeKvrd, helperA);
    uint32_t jobB = s.Adopt("b.scn");
    plat::ProcessRecord watcherB;
    plat::ProcessRecord processB = HangingRenderer(&watcherB);
    // The launch ends A's renderer; its helper stays.
    s.Launch(processB);
    EXPECT_TRUE(AwaitExit(watcherA));
    socketHolders.erase({kLoopback, rendererA.remotePort});
    socketHolders[{kLoopback, rendererB.remotePort}] = processB.processId;
    ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, rendererB), PacketVerdict::kCounts);
    if (c.newRendererEnded) {
      plat::KillProcess(watcherB);
      ASSERT_TRUE(AwaitExit(watcherB));
    }
    size_t before = s.peers.Count();
    int looked = lookups.load();

    EXPECT_EQ(Deliver(s.supervisor, kCodeKvdn, helperA), PacketVerdict::kCounts);
    EXPECT_EQ(lookups.load(), looked);
    EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{});
    RendererSnapshot now = s.supervisor.Observe();
    EXPECT_EQ(now.job, jobB);
    EXPECT_EQ(now.state, kRendererReady);
    EXPECT_EQ(now.rendererPort, rendererB.remotePort);
    EXPECT_EQ(now.processId, processB.processId);
    End(watcherA);
    End(watcherB);
  }
}

// Job A's renderer, still loading when job B arrived, announces itself: it
// is ended at once, not after the wait for a renderer to go down by itself.
TEST_F(SupervisorPinsTest, EarlierJobsRendererThatAnnouncesItselfIsEndedAtOnce) {
  struct Case {
    const char* what;
    bool endOfJobFirst;
  };
  const Case cases[] = {
      {"B arrived", false},
      {"ENDJ, then B arrived", true},
  };
  const ConnectionInfo fromA = Local(6001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socketHolders.clear();
    Supervised s(home_, HolderOf, ClockSleep);
    s.Adopt("a.scn");
    plat::ProcessRecord watcher;
    plat::ProcessRecord rendererA = HangingRenderer(&watcher);
    s.Launch(rendererA);
    socketHolders[{kLoopback, fromA.remotePort}] = rendererA.processId;
    if (c.endOfJobFirst) s.supervisor.OnCalledOff(true);
    uint32_t jobB = s.Adopt("b.scn");
    size_t before = s.peers.Count();
    const uint32_t reported = fakeNow.load();

    EXPECT_EQ(Deliver(s.supervisor, kCodeKvrd, fromA), PacketVerdict::kCounts);
    EXPECT_LE(fakeNow.load() - reported, 1000u);
    EXPECT_TRUE(AwaitExit(watcher));
    RendererSnapshot now = s.supervisor.Observe();
    EXPECT_EQ(now.job, jobB);
    EXPECT_EQ(now.state, kRendererLoading);
    EXPECT_FALSE(now.cancelled);
    EXPECT_EQ(now.processId, 0u);
    EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{});
    End(watcher);
  }
}

// Watch passes every 100 ms after a cancel that the renderer ignores. Shortly
// before its grace is up it announces itself again: it is told to cancel
// again, and its grace still counts from the first cancel.
TEST_F(SupervisorPinsTest, RendererThatStaysPastItsCancelIsEndedWithinItsGraceWhileServed) {
  struct Case {
    const char* what;
    float ackTimeout;
    uint32_t graceMs;
  };
  const Case cases[] = {
      {"grace of the acknowledgement time-out", 2.0f, 2000},
      {"grace at its longest", 100.0f, CancelWatch::kMaxGraceMs},
  };
  const ConnectionInfo from = Local(6001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Supervised s(home_, OwnersUnknown, ClockSleep);
    s.limits.ackTimeout = c.ackTimeout;
    s.Adopt();
    plat::ProcessRecord watcher;
    s.Launch(HangingRenderer(&watcher));
    ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, from), PacketVerdict::kCounts);
    ASSERT_EQ(s.supervisor.CancelAndRemoveJobFiles(), 1);
    const uint32_t cancelledAt = fakeNow.load();
    size_t before = s.peers.Count();

    bool announcedAgain = false;
    auto since = [&] { return fakeNow.load() - cancelledAt; };
    while (s.supervisor.Observe().processId != 0 && since() <= c.graceMs + 1000) {
      if (!announcedAgain && since() >= c.graceMs - 500) {
        EXPECT_EQ(Deliver(s.supervisor, kCodeKvrd, from), PacketVerdict::kCounts);
        EXPECT_EQ(s.peers.Tags(before), std::vector<std::string>{"Kelvo: CANC"});
        announcedAgain = true;
      }
      fakeNow += 100;
      s.supervisor.Watch();
    }
    EXPECT_TRUE(announcedAgain);
    EXPECT_GE(since(), c.graceMs);
    EXPECT_LE(since(), c.graceMs + 1000);
    EXPECT_EQ(s.supervisor.Observe().processId, 0u);
    EXPECT_EQ(s.supervisor.Observe().state, kRendererIdle);
    EXPECT_TRUE(AwaitExit(watcher));
    EXPECT_EQ(s.peers.Tags(before), (std::vector<std::string>{"Kelvo: CANC", kAckIdleTag}));
    End(watcher);
  }
}

// Frame 3's order failed, the manager's repeat went out and the renderer
// completed it: whatever becomes of the renderer then, frame 3 is not
// reported lost.
TEST_F(SupervisorPinsTest, FrameResentAfterAFailedOrderIsNotOwedOnceCompleted) {
  struct Case {
    const char* what;
    bool acknowledged;
    bool reportsDown;  // else it exits without a word
  };
  const Case cases[] = {
      {"acknowledged, then KVDN", true, true},
      {"KVDN before the acknowledgement", false, true},
      {"acknowledged, then gone silently", true, false},
  };
  const ConnectionInfo from = Local(6001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Supervised s(home_, OwnersUnknown, ClockSleep);
    s.Adopt();
    plat::ProcessRecord watcher;
    s.Launch(HangingRenderer(&watcher));
    ASSERT_EQ(Deliver(s.supervisor, kCodeKvrd, from), PacketVerdict::kCounts);
    s.peers.QueueSendResults({0});
    ASSERT_EQ(s.supervisor.Assign(3), 1);
    ASSERT_EQ(s.supervisor.Assign(3), 1);
    ASSERT_EQ(s.supervisor.Observe().state, kRendererRendering);
    size_t before = s.peers.Count();
    Packet done = s.Result("KVFR", 3);
    ASSERT_EQ(s.supervisor.OnRendererPacket(kCodeKvfr, done, from), PacketVerdict::kCounts);
    if (c.acknowledged) s.supervisor.OnAcknowledged(kAckResult);

    if (c.reportsDown) {
      EXPECT_EQ(Deliver(s.supervisor, kCodeKvdn, from), PacketVerdict::kCounts);
    } else {
      plat::KillProcess(watcher);
      ASSERT_TRUE(AwaitExit(watcher));
      s.supervisor.Watch();
    }
    EXPECT_EQ(s.peers.Tags(before), (std::vector<std::string>{"FRCM 3 done", kAckIdleTag}));
    EXPECT_EQ(s.supervisor.Observe().state, kRendererIdle);
    End(watcher);
  }
}

// What the server asks while the archive command runs: counted from the
// job's arrival, archived or not.
TEST_F(SupervisorPinsTest, LoadingIsOverdueASecondPastItsTimeOutFromArrival) {
  for (bool archived : {false, true}) {
    SCOPED_TRACE(archived ? "archived" : "not archived");
    Supervised s(home_, OwnersUnknown, ClockSleep);
    s.limits.loadTimeout = 10;
    const uint32_t arrival = fakeNow.load();
    uint32_t job = s.Adopt("job.scn", archived);
    fakeNow = arrival + 10000;
    EXPECT_FALSE(s.supervisor.LoadingOverdue(job));
    fakeNow = arrival + 11000;
    EXPECT_TRUE(s.supervisor.LoadingOverdue(job));
  }
}

// The watchdog ends a renderer that has not reported in: a second past the
// time-out, counted from the arrival of an archived job (its archive command
// took 9 of its 10 s) and from the launch of another.
TEST_F(SupervisorPinsTest, WatchEndsALoadingRendererASecondPastItsTimeOut) {
  struct Case {
    const char* what;
    bool archived;
  };
  const Case cases[] = {
      {"archived, 9 s of archive command", true},
      {"not archived, launched 9 s after its arrival", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Supervised s(home_, OwnersUnknown, ClockSleep);
    s.limits.loadTimeout = 10;
    const uint32_t arrival = fakeNow.load();
    s.Adopt("job.scn", c.archived);
    fakeNow = arrival + 9000;
    plat::ProcessRecord watcher;
    s.Launch(HangingRenderer(&watcher));
    const uint32_t from = c.archived ? arrival : fakeNow.load();

    fakeNow = from + 10000;
    s.supervisor.Watch();
    EXPECT_EQ(s.supervisor.Observe().state, kRendererLoading);
    EXPECT_NE(s.supervisor.Observe().processId, 0u);
    EXPECT_EQ(s.peers.Count(), 0u);

    fakeNow = from + 11000;
    s.supervisor.Watch();
    EXPECT_TRUE(AwaitExit(watcher));
    EXPECT_EQ(s.supervisor.Observe().state, kRendererIdle);
    EXPECT_EQ(s.peers.Tags(), std::vector<std::string>{"FRER -1 Error starting Kelvo"});
    End(watcher);
  }
}

}  // namespace
