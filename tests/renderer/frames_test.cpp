#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/seams.h"
#include "support/server_fixture.h"

namespace {

// The next launch starts this record's process, or, when it is empty, the
// job's stand-in for real.
plat::ProcessRecord nextRenderer;
// Takes the place of the real process start in RendererSystem. A given record is handed over
// without starting anything and stays set, so a second launch would get the same process; 1 means
// success, as the test of Launch expects.
int StartNext(const char* commandLine, const char* workingDir, plat::ProcessRecord& record) {
  if (nextRenderer.process == 0) return plat::StartProcess(commandLine, workingDir, record);
  record = nextRenderer;
  return 1;
}

// The adopted job header carries these words and the expected NEWF order is built from them, so
// the comparison fails if a sign or the byte order is lost on the way.
const int32_t kJobWords[4] = {11, -22, 33, 0x44332211};
// Messages are applied as if they came from this loopback endpoint; port 5001 is where the
// forwarded orders must then go.
const ConnectionInfo kRenderer = RendererEndpoint(0x7F000001, 5001);

// A server on the fake library whose job is on hand, brought into each
// renderer state by the events that lead there. Its renderer is this very
// process (which nothing here terminates) unless a test launches another.
struct FrameServer : FakeCommServer {
  // The base is built first, so the reference to its renderer can be bound here. The script
  // matters only when the job is launched for real.
  explicit FrameServer(StandInHome& home, const std::string& script = "")
      : FakeCommServer(OnFakeClock(ServerSystem::WithRenderer(
            RendererSystem{FakeClock, NoSleep, StartNext, NoUser, PriorityAllowed, OwnersUnknown}))),
        renderer(server.Renderer()) {
    jobPath = home.Job("job.scn", script);
  }
  // The global outlives the server. Without this, a later launch could be given the record of a
  // process that an earlier case has already ended.
  ~FrameServer() { nextRenderer = plat::ProcessRecord{}; }

  void Adopt() {
    uint32_t job = 0;
    EXPECT_TRUE(renderer.AdoptJob(HeaderWithWords(kJobWords), jobPath.c_str(), &job));
  }
  // A failed assertion here leaves only this helper, not the test that called it.
  void Launch(const plat::ProcessRecord& process = plat::CurrentProcessRecord()) {
    nextRenderer = process;
    ASSERT_EQ(renderer.Launch(), 1);
  }
  // Feeds a result in as if the renderer had sent it, with code 0 and the text "done"; the resend
  // test compares the relayed bytes with the same values.
  void Result(const char* tag, int32_t frame) {
    Packet packet;
    FrameResult result = MakeFrameResult(frame, 0, "done");
    BuildPacket(packet, tag, result.bytes, kFrameResultSize, 0);
    renderer.TEST_Apply(DecodePacketCode(packet), kRenderer, packet);
  }
  // The job adopted and its renderer launched, then the state with these
  // frames, reached the way the manager and the renderer lead there.
  void Reach(uint16_t state, int32_t assigned, int32_t current, bool cancelled,
             const plat::ProcessRecord& process = plat::CurrentProcessRecord()) {
    Adopt();
    // Idle is reached by a reset after adoption. This early return, like the one for loading and
    // user session, skips Mark, so counting then starts from the server's creation.
    if (state == kRendererIdle) {
      renderer.Reset();
      return;
    }
    Launch(process);
    if (state == kRendererUserSession) renderer.TEST_Apply(kCodeKvup, kRenderer);
    if (state == kRendererLoading || state == kRendererUserSession) return;
    renderer.TEST_Apply(kCodeKvrd, kRenderer);
    // The current frame goes first because the renderer is ready and takes it. A different
    // assigned frame then meets a rendering renderer and is only remembered: assigned 5 with
    // current 4 sends 4 and leaves 5 waiting.
    if (current >= 0) renderer.Assign(current);
    if (assigned != current && assigned >= 0) renderer.Assign(assigned);
    // Ready with a current frame means that the frame is finished, so its result has to come in
    // here and be acknowledged below. A rendering state gets no result.
    if (state == kRendererCompleteSent || (state == kRendererReady && current >= 0)) {
      Result("KVFR", current);
    } else if (state == kRendererErrorSent) {
      // The error is relayed; the cancel that follows does not reach the
      // renderer, which thus stays uncancelled.
      fake->QueueSendResults({{0, kPacketSize}, {1, 0}});
      Result("KVER", current);
    }
    // The acknowledgement moves the supervisor from complete sent back to ready, while the frame
    // number stays known as the current one.
    if (state == kRendererReady && current >= 0) renderer.OnAcknowledged(kAckResult);
    if (cancelled) renderer.CancelAndRemoveJobFiles();
    // Comes after the cancel, so that the packets of the setup are not counted as the outcome of
    // the step under test.
    Mark();
  }
  // From here on Sent and Calls count.
  void Mark() {
    markSent = fake->SentPackets().size();
    markCalls = fake->SendCalls();
  }
  int Calls() { return fake->SendCalls() - markCalls; }

  // Picks by the four-character tag that opens each packet, among those since the last Mark. An
  // order whose send was made to fail is not in this list.
  std::vector<FakeComm::Sent> Sent(const char* tag) {
    std::vector<FakeComm::Sent> picked;
    std::vector<FakeComm::Sent> all = fake->SentPackets();
    for (size_t i = markSent; i < all.size(); ++i) {
      if (std::memcmp(all[i].packet.bytes, tag, 4) == 0) picked.push_back(all[i]);
    }
    return picked;
  }

  RendererSupervisor& renderer;
  std::string jobPath;
  std::vector<int> results;
  size_t markSent = 0;
  int markCalls = 0;
};

class FramesTest : public ::testing::Test {
 protected:
  FramesTest() { fakeNow = 5000; }

  // A stand-in that answers nothing, and a record of it for the test.
  plat::ProcessRecord Hanging(plat::ProcessRecord* watcher) {
    // The lifetime bounds how long the process can linger if a test stops early. Waiting for its
    // report makes sure that it is running before a second record of it is opened.
    plat::ProcessRecord record = home_.Start("hang\nlifetime-ms=120000\n");
    EXPECT_EQ(home_.Receive().tag, "KVRD");
    *watcher = plat::OpenProcessRecord(record.processId);
    // This record goes to the server through Launch; the watcher stays with the test, which can
    // still wait for the process after the server has let go of it.
    return record;
  }
  // Waits for the exit, not just for the kill request, so that the next Watch is sure to find the
  // process gone.
  static void End(plat::ProcessRecord& watcher) {
    plat::KillProcess(watcher);
    EXPECT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
  }

  LogCapture capture_;
  StandInHome home_;
};

// The state is set up at tick 1 and the assignment made at tick 90000, so the frame's start tick
// tells whether the assignment restarted the frame's clock.
TEST_F(FramesTest, AssignmentIsForwardedOnlyWhenTheRendererCanTakeIt) {
  struct Case {
    const char* what;
    uint16_t state;
    // No assigned frame is -2 and no current frame is -1, so a frame number 0 stays distinct from
    // both.
    int32_t assigned, current, frame;
    int result;
    int32_t assignedAfter, currentAfter;
    bool forwarded;
    uint16_t stateAfter;
    bool cancelled = false;
  };
  // A refused frame is still remembered: while rendering 4, an assignment of 5 returns 0 but
  // leaves assigned at 5. After a cancel it is not even remembered. In the "already handed over"
  // row 5 is the current frame, so the answer is 1 without a second order.
  const Case cases[] = {
      {"ready", kRendererReady, -2, -1, 5, 1, 5, 5, true, kRendererRendering},
      {"ready after a reset, frame 0", kRendererReady, -2, -1, 0, 1, 0, 0, true,
       kRendererRendering},
      {"complete sent", kRendererCompleteSent, 4, 4, 5, 1, 5, 5, true, kRendererRendering},
      {"rendering", kRendererRendering, 4, 4, 5, 0, 5, 4, false, kRendererRendering},
      {"loading", kRendererLoading, -2, -1, 5, 0, 5, -1, false, kRendererLoading},
      {"idle", kRendererIdle, -2, -1, 5, 0, 5, -1, false, kRendererIdle},
      {"error sent", kRendererErrorSent, 4, 4, 5, 0, 5, 4, false, kRendererErrorSent},
      {"user session", kRendererUserSession, -2, -1, 5, 0, 5, -1, false,
       kRendererUserSession},
      // First met in a state that does not forward: the repeat goes out.
      {"repeat", kRendererReady, 5, 4, 5, 1, 5, 5, true, kRendererRendering},
      {"already handed over", kRendererReady, 4, 5, 5, 1, 5, 5, false, kRendererReady},
      // The manager's cancel or end of the job went to the renderer.
      {"cancelled, result sent", kRendererCompleteSent, 4, 4, 5, 0, 4, 4, false,
       kRendererCompleteSent, true},
      {"cancelled, ready", kRendererReady, -2, -1, 5, 0, -2, -1, false, kRendererReady, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameServer f(home_);
    fakeNow = 1;
    f.Reach(c.state, c.assigned, c.current, c.cancelled);
    LogCapture capture;
    fakeNow = 90000;
    EXPECT_EQ(f.renderer.Assign(c.frame), c.result);
    RendererSnapshot after = f.renderer.Observe();
    EXPECT_EQ(after.assigned, c.assignedAfter);
    EXPECT_EQ(after.frame, c.currentAfter);
    EXPECT_EQ(after.state, c.stateAfter);
    std::vector<FakeComm::Sent> orders = f.Sent("NEWF");
    // Counts every send, not just NEWF, so an unexpected packet of another kind fails the case
    // too.
    EXPECT_EQ(f.Calls(), c.forwarded ? 1 : 0);
    if (c.forwarded) {
      ASSERT_EQ(orders.size(), 1u);
      FrameOrder expected = MakeFrameOrder(kJobWords, c.frame);
      EXPECT_EQ(std::memcmp(PacketPayload(orders[0].packet), expected.bytes, kFrameOrderSize),
                0);
      EXPECT_EQ(PacketLength(orders[0].packet), kFrameOrderSize);
      EXPECT_EQ(PacketValue(orders[0].packet), 0);
      EXPECT_EQ(orders[0].remotePort, 5001);
      EXPECT_EQ(after.frameStartTick, 90000u);
      EXPECT_TRUE(capture.Traced("Frame " + std::to_string(c.frame) + " assigned to Kelvo\n"));
    } else {
      // Even an accepted but redundant assignment must not restart the clock, or repeats from the
      // manager would keep putting off the rendering timeout.
      EXPECT_EQ(after.frameStartTick, 1u);
    }
    if (std::string(c.what) == "already handed over") {
      EXPECT_TRUE(capture.Traced("Redundant 5 frame assignment.\n"));
    }
  }
}

// An answer of 1 is a promise: the frame is later sent to the renderer or reported as lost, unless
// a new job replaces it. An answer of 0 promises nothing and leaves it to the manager to repeat.
TEST_F(FramesTest, EveryFrameTheManagerWasToldWasTakenReachesTheRendererOrIsReported) {
  struct Case {
    const char* what;
    std::function<void(FrameServer&)> steps;
    std::vector<int> results;  // of each AcceptAssignment, in order
    int orders;                // NEWF that reached the renderer
    int reported;              // frame of a "Kelvo rebooted" report, or -1
  };
  // Each case begins with the job's renderer ready, this process or a
  // stand-in that the test may end.
  auto ready = [this](FrameServer& f, plat::ProcessRecord* watcher) {
    // Cases that end their renderer must pass a watcher; without one the renderer is the test
    // process itself.
    if (watcher == nullptr) {
      f.Reach(kRendererReady, -2, -1, false);
    } else {
      f.Reach(kRendererReady, -2, -1, false, Hanging(watcher));
    }
  };
  plat::ProcessRecord watcher;
  const Case cases[] = {
      {"a repeat of a frame first met while loading",
       [&](FrameServer& f) {
         // The first assignment is refused with 0 but remembered. The repeat after the ready
         // report must still go out, although its number equals the remembered one.
         f.Reach(kRendererLoading, -2, -1, false);
         f.results.push_back(f.renderer.Assign(5));
         f.renderer.TEST_Apply(kCodeKvrd, kRenderer);
         f.results.push_back(f.renderer.Assign(5));
       },
       {0, 1}, 1, -1},
      {"a new job's first frame with the last job's last number",
       [&](FrameServer& f) {
         ready(f, nullptr);
         f.results.push_back(f.renderer.Assign(7));
         // Adopting the new job has to forget frame 7 of the old one. Otherwise the second
         // assignment would pass for redundant and the new job would never get its first frame,
         // hence two orders.
         f.Adopt();
         f.renderer.TEST_Apply(kCodeKvrd, kRenderer);
         f.results.push_back(f.renderer.Assign(7));
       },
       {1, 1}, 2, -1},
      {"an order that failed once, then its repeat",
       [&](FrameServer& f) {
         ready(f, nullptr);
         // Makes just the next send fail. The frame is answered with 1 and stays owed, the repeat
         // delivers it, and the Watch that follows must neither send it again nor report it.
         f.fake->QueueSendResults({{1, 0}});
         f.results.push_back(f.renderer.Assign(8));
         f.results.push_back(f.renderer.Assign(8));
         f.renderer.Watch();
       },
       {1, 1}, 1, -1},
      {"a frame for a renderer that has exited",
       [&](FrameServer& f) {
         // The renderer is dead before the assignment, but only Watch finds out. The frame is
         // therefore accepted first and then reported as lost.
         ready(f, &watcher);
         End(watcher);
         f.results.push_back(f.renderer.Assign(8));
         f.renderer.Watch();
       },
       {1}, 0, 8},
      {"the same, while the result of the frame before waits for its acknowledgement",
       [&](FrameServer& f) {
         // Frame 4 is complete and only awaits its acknowledgement, so the report must name frame
         // 8 alone.
         f.Reach(kRendererCompleteSent, 4, 4, false, Hanging(&watcher));
         End(watcher);
         f.results.push_back(f.renderer.Assign(8));
         f.renderer.OnAcknowledged(kAckResult);
         f.renderer.Watch();
       },
       {1}, 0, 8},
      {"an owed frame of an earlier job",
       [&](FrameServer& f) {
         ready(f, &watcher);
         End(watcher);
         f.results.push_back(f.renderer.Assign(8));
         // The new job takes over while frame 8 is still owed. That frame belonged to the old job,
         // so it must be neither sent to the new renderer nor reported.
         f.Adopt();
         f.renderer.TEST_Apply(kCodeKvrd, kRenderer);
         f.renderer.Watch();
       },
       {1}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameServer f(home_);
    c.steps(f);
    EXPECT_EQ(f.results, c.results);
    EXPECT_EQ(static_cast<int>(f.Sent("NEWF").size()), c.orders);
    std::vector<FakeComm::Sent> reports = f.Sent("FRER");
    if (c.reported < 0) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    FrameResult expected = MakeFrameResult(c.reported, 1, "Kelvo rebooted");
    EXPECT_EQ(std::memcmp(PacketPayload(reports[0].packet), expected.bytes, kFrameResultSize),
              0);
    EXPECT_EQ(f.renderer.Observe().state, kRendererIdle);
  }
}

// With a 20 s time-out and one retry, the result is resent at 20 s, given up at 40 s and resent a
// last time at 40.5 s; the renderer is ended at 60 s. Six retries move the give-up to 140 s and
// the end to 160 s, inside the 170 s that the loop runs.
TEST_F(FramesTest, UnacknowledgedResultIsResentThenGivenUpAndARendererThatStaysIsEnded) {
  struct Case {
    uint16_t state;
    int32_t retries;
    const char* tag;
    const char* giveUp;
    std::vector<double> resends;
    double giveUpAt;
    double end;
  };
  // The give-up's recycle cancels the renderer, which does not go down: it
  // is ended after its grace, and the resends with it.
  const Case cases[] = {
      {kRendererCompleteSent, 1, "FRCM",
       "Did not receive acknowledgment after frame complete.\nShutting down.",
       {20, 40.5}, 40, 90},
      {kRendererErrorSent, 6, "FRER",
       "Did not receive acknowledgment after frame error.\nShutting down.",
       {20, 40, 60, 80, 100, 120, 140.5}, 140, 170},
  };
  // What the renderer reported, kept for the resends.
  const FrameResult kept = MakeFrameResult(4, 0, "done");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    LogCapture capture;
    FrameServer f(home_);
    f.server.TEST_Settings().limits.ackRetries = c.retries;
    // The relay passed the result on at time 0.
    fakeNow = 0;
    f.Reach(c.state, 4, 4, false);
    std::vector<double> resends;
    double giveUpAt = -1;
    double endedAt = -1;
    size_t seen = 0;
    // Half seconds are exact in a double, so the times collected here can be compared for
    // equality.
    for (double now = 0; now <= c.end; now += 0.5) {
      fakeNow = static_cast<uint32_t>(now * 1000);
      f.renderer.Watch();
      std::vector<FakeComm::Sent> sent = f.Sent(c.tag);
      // Adds one entry per packet, so two resends within one step would show up as a repeated
      // time.
      for (; seen < sent.size(); ++seen) resends.push_back(now);
      // The capture keeps its lines, so only the first step that finds the text gives the moment.
      if (giveUpAt < 0 && capture.Traced(c.giveUp)) giveUpAt = now;
      if (endedAt < 0 && capture.Traced("Kelvo did not go down after its cancel: it was ended.")) {
        endedAt = now;
      }
    }
    EXPECT_EQ(resends, c.resends);
    EXPECT_EQ(giveUpAt, c.giveUpAt);
    // The give-up cancels the renderer, and the grace that follows is as long as the
    // acknowledgement time-out: 40 + 20 = 60 s in the first row.
    EXPECT_EQ(endedAt, c.giveUpAt + f.server.TEST_Settings().limits.ackTimeout);
    for (const FakeComm::Sent& s : f.Sent(c.tag)) {
      EXPECT_EQ(std::memcmp(PacketPayload(s.packet), kept.bytes, kFrameResultSize), 0);
    }
    // The give-up recycled once; the end of the renderer left the node idle.
    EXPECT_TRUE(capture.Traced("Recycling\n"));
    EXPECT_EQ(f.server.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistering);
    EXPECT_EQ(f.server.TEST_Link().TEST_RegistrationTimer().seconds.load(), 60.0f);
    EXPECT_EQ(f.renderer.Observe().state, kRendererIdle);
    // The cancel that failed during the setup of the error state came before Mark; the one counted
    // here is the give-up's.
    EXPECT_EQ(f.Sent("CANC").size(), 1u);
  }
}

// Reach returns before Mark in these three states, so no calls means that nothing was sent since
// the server was created, not just during Watch.
TEST_F(FramesTest, WatchIgnoresTheRendererWhileItHasNoFrameToWatch) {
  for (uint16_t state : {kRendererIdle, kRendererLoading, kRendererUserSession}) {
    SCOPED_TRACE(state);
    FrameServer f(home_);
    f.Reach(state, -2, -1, false);
    const RendererSnapshot before = f.renderer.Observe();
    LogCapture capture;
    f.renderer.Watch();
    EXPECT_EQ(f.renderer.Observe().state, state);
    EXPECT_EQ(f.renderer.Observe().frame, before.frame);
    EXPECT_EQ(f.Calls(), 0);
    EXPECT_TRUE(capture.DebugLines().empty());
  }
}

class WatchedRendererTest : public FramesTest {
 protected:
  // The lost frame is reported; when none was lost, the manager hears that
  // the node is idle instead.
  void CheckReport(FrameServer& f, bool reported) {
    std::vector<FakeComm::Sent> reports = f.Sent("FRER");
    std::vector<FakeComm::Sent> acks = f.Sent("AACK");
    if (!reported) {
      EXPECT_TRUE(reports.empty());
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(PacketValue(acks[0].packet), kAckIdle);
      return;
    }
    EXPECT_TRUE(acks.empty());
    ASSERT_EQ(reports.size(), 1u);
    // Frame 12 is fixed here, so tests that expect a report have to lose that very frame.
    FrameResult expected = MakeFrameResult(12, 1, "Kelvo rebooted");
    EXPECT_EQ(std::memcmp(PacketPayload(reports[0].packet), expected.bytes, kFrameResultSize),
              0);
    EXPECT_EQ(PacketLength(reports[0].packet), kFrameResultSize);
    EXPECT_EQ(reports[0].remotePort, f.server.TEST_Settings().managerPort);
  }

  // Both the process and the port must be forgotten along with the frames, or a later job could be
  // tied to a renderer that is gone.
  void CheckReset(FrameServer& f) {
    RendererSnapshot after = f.renderer.Observe();
    EXPECT_EQ(after.state, kRendererIdle);
    EXPECT_EQ(after.frame, -1);
    EXPECT_EQ(after.assigned, -2);
    EXPECT_EQ(after.rendererPort, 0u);
    EXPECT_EQ(after.processId, 0u);
  }
};

// In the ready case frame 12 was finished and acknowledged before the renderer died, so nothing is
// lost and the manager gets an idle acknowledgement instead.
TEST_F(WatchedRendererTest, RendererThatDiedIsReportedOnlyWhenAFrameWasLost) {
  struct Case {
    uint16_t state;
    bool reported;
  };
  for (const Case& c : {Case{kRendererRendering, true}, Case{kRendererReady, false}}) {
    SCOPED_TRACE(c.state);
    FrameServer f(home_);
    plat::ProcessRecord watcher;
    f.Reach(c.state, 12, 12, false, Hanging(&watcher));
    End(watcher);
    LogCapture capture;
    f.renderer.Watch();
    EXPECT_TRUE(capture.Traced("Kelvo went down abnormaly"));
    // That text belongs to the time-out path. A renderer that died by itself must not be logged as
    // one ended by force.
    EXPECT_FALSE(capture.Traced("Rebooting"));
    CheckReport(f, c.reported);
    CheckReset(f);
  }
}

// A ready renderer is ended as well when no new frame comes in time. Whether the manager gets a
// lost frame or an idle acknowledgement depends on whether frame 12 is still owed.
TEST_F(WatchedRendererTest, FrameOverTheRenderingTimeoutEndsTheRenderer) {
  struct Case {
    uint16_t state;
    bool owed;  // the order of frame 12 could not be sent
    bool reported;
  };
  for (const Case& c : {Case{kRendererRendering, false, true},
                        Case{kRendererReady, false, false}, Case{kRendererReady, true, true}}) {
    SCOPED_TRACE(std::to_string(c.state) + (c.owed ? " owed" : ""));
    FrameServer f(home_);
    plat::ProcessRecord watcher;
    // The tick counter wraps during the frame.
    const uint32_t start = 0xFFFFF000u;
    // This is 4096 ticks before the wrap, so 14400999 ms later the counter reads 14396903. The
    // elapsed time comes out right only as an unsigned 32-bit difference.
    fakeNow = start;
    f.Reach(c.state, c.owed ? -2 : 12, c.owed ? -1 : 12, false, Hanging(&watcher));
    LogCapture capture;
    if (c.owed) {
      // The owed case starts without any frame. The order of 12 fails but is accepted at the start
      // tick, so its time-out runs from the same moment as in the other cases.
      f.fake->QueueSendResults({{1, 0}});
      ASSERT_EQ(f.renderer.Assign(12), 1);
    }
    // Taken after the failed order, so that the quiet Watch below is measured on its own.
    const int sendCalls = f.fake->SendCalls();
    fakeNow = start + 14400999u;
    f.renderer.Watch();
    EXPECT_EQ(f.renderer.Observe().state, c.state);
    EXPECT_EQ(f.fake->SendCalls(), sendCalls);
    EXPECT_EQ(plat::ProcessStillActive(watcher), 1);
    EXPECT_EQ(capture.Traced("Kelvo"), c.owed);  // only the failed order

    // One millisecond more completes second 14401, which is the first moment at which the renderer
    // is ended.
    fakeNow = start + 14401000u;
    f.renderer.Watch();
    EXPECT_TRUE(capture.Traced("Rebooting Kelvo by force due to timeout"));
    EXPECT_FALSE(capture.Traced("went down"));
    EXPECT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
    CheckReport(f, c.reported);
    CheckReset(f);
  }
}

// The last quiet moment and the one right after it are both tested, so a limit that is off by one
// millisecond fails.
TEST_F(WatchedRendererTest, LoadingRendererThatDiesSilentlyOrDoesNotReportInIsEndedAndReported) {
  struct Case {
    const char* what;
    const char* script;
    bool cancelled;
    uint32_t quietMs;  // after the launch, the last moment that changes nothing
    const char* logged;
    bool failedStart;  // reported as a failed start, else AckIdle
  };
  // The limit is set to 300 s below, yet 300999 ms must still change nothing: the renderer is
  // ended at 301000 ms. After a cancel the manager no longer waits for a start, so it gets an idle
  // acknowledgement, not a failed start.
  const Case cases[] = {
      {"dies without a report", "exit-at-start\n", false, LoadingWatch::kReportGraceMs - 1,
       "Kelvo went down while loading the job, without a report.", true},
      {"does not report in", "hang\n", false, 300999,
       "Kelvo did not report ready within 300 s: it was ended.", true},
      {"does not report in after a cancel", "hang\n", true, 300999,
       "Kelvo did not report ready within 300 s: it was ended.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    FrameServer f(home_, c.script);
    f.server.TEST_Settings().limits.loadTimeout = 300;
    f.Adopt();
    // The fake clock does not move during the launch, so this is also the tick at which loading
    // begins.
    const uint32_t launch = fakeNow.load();
    // Started for real on the job's script.
    f.Launch(plat::ProcessRecord{});
    // The manager's cancel or end of the job while it loads.
    if (c.cancelled) f.renderer.OnCalledOff(false);
    // Its report goes elsewhere: the server does not hear it.
    ASSERT_FALSE(home_.Receive().tag.empty());
    plat::ProcessRecord watcher = plat::OpenProcessRecord(f.renderer.Observe().processId);
    if (std::string(c.script) == "exit-at-start\n") {
      ASSERT_TRUE(AwaitExit(watcher));
    }
    // Called with the clock still at the launch tick, so a grace that starts when the death is
    // first seen starts there too.
    f.renderer.Watch();
    fakeNow = launch + c.quietMs;
    f.renderer.Watch();
    EXPECT_EQ(f.renderer.Observe().state, kRendererLoading);
    // Counts from the server's creation, so the cancel of a loading renderer must not have sent
    // anything either.
    EXPECT_EQ(f.fake->SendCalls(), 0);

    fakeNow = launch + c.quietMs + 1;
    f.renderer.Watch();
    EXPECT_TRUE(capture.Traced(c.logged));
    EXPECT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
    std::vector<FakeComm::Sent> sent = f.fake->SentPackets();
    ASSERT_EQ(sent.size(), 1u);
    if (c.failedStart) {
      EXPECT_EQ(std::memcmp(sent[0].packet.bytes, "FRER", 4), 0);
      // No frame had been handed out yet, so the failed start is reported with frame -1.
      FrameResult expected = MakeFrameResult(-1, 1, "Error starting Kelvo");
      EXPECT_EQ(std::memcmp(PacketPayload(sent[0].packet), expected.bytes, kFrameResultSize), 0);
    } else {
      EXPECT_EQ(std::memcmp(sent[0].packet.bytes, "AACK", 4), 0);
      EXPECT_EQ(PacketValue(sent[0].packet), kAckIdle);
    }
    EXPECT_EQ(sent[0].remotePort, f.server.TEST_Settings().managerPort);
    CheckReset(f);
    // Dealt with once: the next job, not launched yet, is not taken for it.
    f.Adopt();
    // The adopted job has no process yet. Five more seconds must not make Watch take the old
    // renderer's end for the new job's, so the count stays at one.
    fakeNow += 5000;
    f.renderer.Watch();
    EXPECT_EQ(f.fake->SendCalls(), 1);
  }
}

// The grace equals the acknowledgement time-out, 1.5 s giving 1500 ms, but is capped at
// kMaxGraceMs, as the 100 s row shows.
TEST_F(WatchedRendererTest, RendererThatDoesNotGoDownAfterItsCancelIsEndedAndTheNodeIsIdle) {
  struct Case {
    const char* what;
    uint16_t state;
    const char* script;
    const char* logged;
    float ackTimeout;
    uint32_t graceMs;  // ended before a result that came late is resent
  };
  const char* ended = "Kelvo did not go down after its cancel: it was ended.";
  const Case cases[] = {
      {"result awaits its acknowledgement", kRendererCompleteSent, "hang\n", ended, 20.0f, 20000},
      {"short acknowledgement time-out", kRendererCompleteSent, "hang\n", ended, 1.5f, 1500},
      {"long acknowledgement time-out", kRendererCompleteSent, "hang\n", ended, 100.0f,
       CancelWatch::kMaxGraceMs},
      {"error awaits its acknowledgement", kRendererErrorSent, "hang\n", ended, 20.0f, 20000},
      {"no frame", kRendererReady, "hang\n", ended, 20.0f, 20000},
      {"gone without a report", kRendererErrorSent, "ignore-cancel\nlifetime-ms=1500\n",
       "Kelvo went down after its cancel, without a report.", 20.0f, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    FrameServer f(home_);
    plat::ProcessRecord started = home_.Start(c.script);
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    plat::ProcessRecord watcher = plat::OpenProcessRecord(started.processId);
    // Set before the cancel, since the grace depends on it.
    f.server.TEST_Settings().limits.ackTimeout = c.ackTimeout;
    // A result that came at the cancel waits for its acknowledgement.
    bool frame = c.state != kRendererReady;
    // Reached uncancelled, so that the cancel below happens at a known tick. In the error state
    // the setup's own cancel failed to go out and does not count.
    f.Reach(c.state, frame ? 4 : -2, frame ? 4 : -1, false, started);
    const uint32_t cancelled = fakeNow.load();
    ASSERT_EQ(f.renderer.CancelAndRemoveJobFiles(), 1);
    // Leaves the cancel itself out of the count; what follows is the outcome of the grace alone.
    f.Mark();
    const int sendCalls = f.fake->SendCalls();
    fakeNow = cancelled + c.graceMs - 1;
    f.renderer.Watch();
    EXPECT_EQ(f.renderer.Observe().state, c.state);
    EXPECT_EQ(f.fake->SendCalls(), sendCalls);

    if (std::string(c.script) != "hang\n") {
      ASSERT_TRUE(AwaitExit(watcher));
    }
    fakeNow = cancelled + c.graceMs;
    f.renderer.Watch();
    EXPECT_TRUE(capture.Traced(c.logged));
    EXPECT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
    std::vector<FakeComm::Sent> acks = f.Sent("AACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(PacketValue(acks[0].packet), kAckIdle);
    EXPECT_TRUE(f.Sent("FRER").empty());
    // With a 20 s time-out the first resend and the end of the grace fall on the same tick. The
    // end must win, or the manager would get an old result again from a renderer that is being
    // ended.
    EXPECT_TRUE(f.Sent("FRCM").empty());
    CheckReset(f);
  }
}

}  // namespace
