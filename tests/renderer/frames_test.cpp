#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "renderer/renderer_seams.h"
#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"

namespace {

std::atomic<uint32_t> fakeNow{0};
uint32_t FakeClock() { return fakeNow.load(); }
void NoSleep(unsigned) {}

const int32_t kJobWords[4] = {11, -22, 33, 0x44332211};

// A server whose renderer has reported in: a fake communication object, the
// renderer's endpoint known and, unless a test says otherwise, a renderer
// process that runs (this very process, which nothing here terminates).
struct FrameServer {
  FrameServer() : fake(new FakeComm()) {
    server.comm = fake;
    server.managerLink.udpSocket = 7;
    server.rendererLink.udpSocket = 7;
    server.rendererLink.address = 0x7F000001;
    server.rendererLink.remotePort = 5001;
    server.rendererProcess = plat::CurrentProcessRecord();
    for (int i = 0; i < 4; ++i) {
      WriteU32(server.jobHeader.bytes + 12 + 4 * i, static_cast<uint32_t>(kJobWords[i]));
    }
  }
  ~FrameServer() { server.rendererProcess = plat::ProcessRecord{}; }

  std::vector<FakeComm::Sent> Sent(const char* tag) {
    std::vector<FakeComm::Sent> picked;
    for (const FakeComm::Sent& s : fake->SentPackets()) {
      if (std::memcmp(s.packet.bytes, tag, 4) == 0) picked.push_back(s);
    }
    return picked;
  }

  RenderServer server;
  FakeComm* fake;  // owned by the server
  std::vector<int> results;
};

class FramesTest : public ::testing::Test {
 protected:
  FramesTest() {
    fakeNow = 5000;
    SetTimerClock(FakeClock);
    SetRendererWaitSleep(NoSleep);
  }
  ~FramesTest() override {
    SetTimerClock(nullptr);
    SetRendererWaitSleep(nullptr);
  }

  LogCapture capture_;
};

TEST_F(FramesTest, AssignmentIsForwardedOnlyWhenTheRendererCanTakeIt) {
  struct Case {
    const char* what;
    uint16_t state;
    int32_t assigned, current, frame;
    int result;
    int32_t assignedAfter, currentAfter;
    bool forwarded;
    uint16_t stateAfter;
    bool cancelled = false;
  };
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
    LogCapture capture;
    FrameServer f;
    f.server.rendererTimer.state = c.state;
    f.server.assignedFrame = c.assigned;
    f.server.currentFrame = c.current;
    f.server.jobCancelled = c.cancelled ? 1 : 0;
    f.server.frameStartTick = 1;
    fakeNow = 90000;
    EXPECT_EQ(f.server.AcceptAssignment(c.frame), c.result);
    EXPECT_EQ(f.server.assignedFrame, c.assignedAfter);
    EXPECT_EQ(f.server.currentFrame, c.currentAfter);
    EXPECT_EQ(f.server.rendererTimer.state.load(), c.stateAfter);
    std::vector<FakeComm::Sent> orders = f.Sent("NEWF");
    EXPECT_EQ(f.fake->SendCalls(), c.forwarded ? 1 : 0);
    if (c.forwarded) {
      ASSERT_EQ(orders.size(), 1u);
      FrameOrder expected = MakeFrameOrder(kJobWords, c.frame);
      EXPECT_EQ(std::memcmp(PacketPayload(orders[0].packet), expected.bytes, kFrameOrderSize),
                0);
      EXPECT_EQ(PacketLength(orders[0].packet), kFrameOrderSize);
      EXPECT_EQ(PacketValue(orders[0].packet), 0);
      EXPECT_EQ(orders[0].remotePort, 5001);
      EXPECT_EQ(f.server.frameStartTick.load(), 90000u);
      EXPECT_TRUE(capture.Traced("Frame " + std::to_string(c.frame) + " assigned to Kelvo\n"));
    } else {
      EXPECT_EQ(f.server.frameStartTick.load(), 1u);
    }
    if (std::string(c.what) == "already handed over") {
      EXPECT_TRUE(capture.Traced("Redundant 5 frame assignment.\n"));
    }
  }
}

TEST_F(FramesTest, EveryFrameTheManagerWasToldWasTakenReachesTheRendererOrIsReported) {
  struct Case {
    const char* what;
    std::function<void(FrameServer&)> steps;
    std::vector<int> results;  // of each AcceptAssignment, in order
    int orders;                // NEWF that reached the renderer
    int reported;              // frame of a "Kelvo rebooted" report, or -1
  };
  auto ready = [](FrameServer& f) { f.server.rendererTimer.state = kRendererReady; };
  const Case cases[] = {
      {"a repeat of a frame first met while loading",
       [&](FrameServer& f) {
         f.server.rendererTimer.state = kRendererLoading;
         f.results.push_back(f.server.AcceptAssignment(5));
         ready(f);
         f.results.push_back(f.server.AcceptAssignment(5));
       },
       {0, 1}, 1, -1},
      {"a new job's first frame with the last job's last number",
       [&](FrameServer& f) {
         ready(f);
         f.results.push_back(f.server.AcceptAssignment(7));
         f.server.BeginJobFrames();
         ready(f);
         f.results.push_back(f.server.AcceptAssignment(7));
       },
       {1, 1}, 2, -1},
      {"an order that failed once, then its repeat",
       [&](FrameServer& f) {
         ready(f);
         f.fake->QueueSendResults({{1, 0}});
         f.results.push_back(f.server.AcceptAssignment(8));
         f.results.push_back(f.server.AcceptAssignment(8));
         f.server.WatchRenderer();
       },
       {1, 1}, 1, -1},
      {"a frame for a renderer that has exited",
       [&](FrameServer& f) {
         ready(f);
         f.server.rendererProcess = plat::ProcessRecord{};
         f.results.push_back(f.server.AcceptAssignment(8));
         f.server.WatchRenderer();
       },
       {1}, 0, 8},
      {"the same, while the result of the frame before waits for its acknowledgement",
       [&](FrameServer& f) {
         f.server.rendererTimer.state = kRendererCompleteSent;
         f.server.rendererTimer.seconds = 20.0f;
         f.server.rendererTimer.Start();
         f.server.rendererProcess = plat::ProcessRecord{};
         f.results.push_back(f.server.AcceptAssignment(8));
         f.server.rendererTimer.state = kRendererReady;  // AckResult
         f.server.WatchRenderer();
       },
       {1}, 0, 8},
      {"an owed frame of an earlier job",
       [&](FrameServer& f) {
         ready(f);
         f.server.rendererProcess = plat::ProcessRecord{};
         f.results.push_back(f.server.AcceptAssignment(8));
         f.server.BeginJobFrames();
         ready(f);
         f.server.WatchRenderer();
       },
       {1}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameServer f;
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
    EXPECT_EQ(f.server.rendererTimer.state.load(), kRendererIdle);
  }
}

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
  FrameResult savedComplete = lastCompleteResult, savedError = lastErrorResult;
  lastCompleteResult = MakeFrameResult(9, 0, "done");
  lastErrorResult = MakeFrameResult(9, 0, "failed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    LogCapture capture;
    FrameServer f;
    f.server.ackRetries = c.retries;
    // As the relay leaves it after passing the result on at time 0.
    fakeNow = 0;
    f.server.rendererTimer.state = c.state;
    f.server.rendererTimer.seconds = f.server.ackTimeout;
    f.server.rendererTimer.Start();
    f.server.rendererTimer.retries = static_cast<int16_t>(c.retries);
    std::vector<double> resends;
    double giveUpAt = -1;
    double endedAt = -1;
    size_t seen = 0;
    for (double now = 0; now <= c.end; now += 0.5) {
      fakeNow = static_cast<uint32_t>(now * 1000);
      f.server.WatchRenderer();
      std::vector<FakeComm::Sent> sent = f.Sent(c.tag);
      for (; seen < sent.size(); ++seen) resends.push_back(now);
      if (giveUpAt < 0 && capture.Traced(c.giveUp)) giveUpAt = now;
      if (endedAt < 0 && capture.Traced("Kelvo did not go down after its cancel: it was ended.")) {
        endedAt = now;
      }
    }
    EXPECT_EQ(resends, c.resends);
    EXPECT_EQ(giveUpAt, c.giveUpAt);
    EXPECT_EQ(endedAt, c.giveUpAt + f.server.ackTimeout);
    const FrameResult& kept =
        c.state == kRendererCompleteSent ? lastCompleteResult : lastErrorResult;
    for (const FakeComm::Sent& s : f.Sent(c.tag)) {
      EXPECT_EQ(std::memcmp(PacketPayload(s.packet), kept.bytes, kFrameResultSize), 0);
    }
    // The give-up recycled once; the end of the renderer left the node idle.
    EXPECT_TRUE(capture.Traced("Recycling\n"));
    EXPECT_EQ(f.server.managerTimer.state.load(), kRegistering);
    EXPECT_EQ(f.server.managerTimer.seconds.load(), 60.0f);
    EXPECT_EQ(f.server.rendererTimer.state.load(), kRendererIdle);
    EXPECT_EQ(f.Sent("CANC").size(), 1u);
  }
  lastCompleteResult = savedComplete;
  lastErrorResult = savedError;
}

TEST_F(FramesTest, WatchIgnoresTheRendererWhileItHasNoFrameToWatch) {
  for (uint16_t state : {kRendererIdle, kRendererLoading, kRendererUserSession}) {
    SCOPED_TRACE(state);
    LogCapture capture;
    FrameServer f;
    f.server.rendererProcess = plat::ProcessRecord{};
    f.server.rendererTimer.state = state;
    f.server.currentFrame = 3;
    f.server.WatchRenderer();
    EXPECT_EQ(f.server.rendererTimer.state.load(), state);
    EXPECT_EQ(f.server.currentFrame, 3);
    EXPECT_EQ(f.fake->SendCalls(), 0);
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
    FrameResult expected = MakeFrameResult(12, 1, "Kelvo rebooted");
    EXPECT_EQ(std::memcmp(PacketPayload(reports[0].packet), expected.bytes, kFrameResultSize),
              0);
    EXPECT_EQ(PacketLength(reports[0].packet), kFrameResultSize);
    EXPECT_EQ(reports[0].remotePort, f.server.managerPort);
  }

  void CheckReset(FrameServer& f) {
    EXPECT_EQ(f.server.rendererTimer.state.load(), kRendererIdle);
    EXPECT_EQ(f.server.currentFrame, -1);
    EXPECT_EQ(f.server.assignedFrame, -2);
    EXPECT_EQ(f.server.rendererLink.udpSocket, -1);
    EXPECT_EQ(f.server.rendererProcess.process, 0u);
  }

  StandInHome home_;
};

TEST_F(WatchedRendererTest, RendererThatDiedIsReportedOnlyWhenAFrameWasLost) {
  struct Case {
    uint16_t state;
    bool reported;
  };
  for (const Case& c : {Case{kRendererRendering, true}, Case{kRendererReady, false}}) {
    SCOPED_TRACE(c.state);
    LogCapture capture;
    FrameServer f;
    f.server.rendererProcess = home_.Start("exit-after-frames=0\n");
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    plat::ProcessRecord watcher = plat::OpenProcessRecord(f.server.rendererProcess.processId);
    ASSERT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
    f.server.rendererTimer.state = c.state;
    f.server.currentFrame = 12;
    f.server.assignedFrame = 12;
    f.server.WatchRenderer();
    EXPECT_TRUE(capture.Traced("Kelvo went down abnormaly"));
    EXPECT_FALSE(capture.Traced("Rebooting"));
    CheckReport(f, c.reported);
    CheckReset(f);
  }
}

TEST_F(WatchedRendererTest, FrameOverTheRenderingTimeoutEndsTheRenderer) {
  struct Case {
    uint16_t state;
    bool owed;  // the order of frame 12 could not be sent
    bool reported;
  };
  for (const Case& c : {Case{kRendererRendering, false, true},
                        Case{kRendererReady, false, false}, Case{kRendererReady, true, true}}) {
    SCOPED_TRACE(std::to_string(c.state) + (c.owed ? " owed" : ""));
    LogCapture capture;
    FrameServer f;
    f.server.rendererProcess = home_.Start("hang\nlifetime-ms=120000\n");
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    plat::ProcessRecord watcher = plat::OpenProcessRecord(f.server.rendererProcess.processId);
    f.server.rendererTimer.state = c.state;
    if (c.owed) {
      f.fake->QueueSendResults({{1, 0}});
      ASSERT_EQ(f.server.AcceptAssignment(12), 1);
    } else {
      f.server.currentFrame = 12;
    }
    const int sendCalls = f.fake->SendCalls();
    // The tick counter wraps during the frame.
    const uint32_t start = 0xFFFFF000u;
    f.server.frameStartTick = start;
    fakeNow = start + 14400999u;
    f.server.WatchRenderer();
    EXPECT_EQ(f.server.rendererTimer.state.load(), c.state);
    EXPECT_EQ(f.fake->SendCalls(), sendCalls);
    EXPECT_EQ(plat::ProcessStillActive(watcher), 1);
    EXPECT_EQ(capture.Traced("Kelvo"), c.owed);  // only the failed order

    fakeNow = start + 14401000u;
    f.server.WatchRenderer();
    EXPECT_TRUE(capture.Traced("Rebooting Kelvo by force due to timeout"));
    EXPECT_FALSE(capture.Traced("went down"));
    EXPECT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
    CheckReport(f, c.reported);
    CheckReset(f);
  }
}

TEST_F(WatchedRendererTest, LoadingRendererThatDiesSilentlyOrDoesNotReportInIsEndedAndReported) {
  struct Case {
    const char* what;
    const char* script;
    bool cancelled;
    uint32_t quietMs;  // after the launch, the last moment that changes nothing
    const char* logged;
    bool failedStart;  // reported as a failed start, else AckIdle
  };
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
    FrameServer f;
    f.server.rendererProcess = plat::ProcessRecord{};
    f.server.loadTimeout = 300;
    std::snprintf(f.server.jobFilePath, kPathMax, "%s", home_.Job("job.scn", c.script).c_str());
    f.server.rendererTimer.state = kRendererLoading;
    f.server.NoteNewJob();
    f.server.BeginJobFrames();
    const uint32_t launch = fakeNow.load();
    ASSERT_EQ(f.server.LaunchRenderer(), 1);
    f.server.jobCancelled = c.cancelled ? 1 : 0;
    // Its report goes elsewhere: the server does not hear it.
    ASSERT_FALSE(home_.Receive().tag.empty());
    plat::ProcessRecord watcher = plat::OpenProcessRecord(f.server.rendererProcess.processId);
    if (std::string(c.script) == "exit-at-start\n") {
      ASSERT_TRUE(AwaitExit(watcher));
    }
    f.server.WatchRenderer();
    fakeNow = launch + c.quietMs;
    f.server.WatchRenderer();
    EXPECT_EQ(f.server.rendererTimer.state.load(), kRendererLoading);
    EXPECT_EQ(f.fake->SendCalls(), 0);

    fakeNow = launch + c.quietMs + 1;
    f.server.WatchRenderer();
    EXPECT_TRUE(capture.Traced(c.logged));
    EXPECT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
    std::vector<FakeComm::Sent> sent = f.fake->SentPackets();
    ASSERT_EQ(sent.size(), 1u);
    if (c.failedStart) {
      EXPECT_EQ(std::memcmp(sent[0].packet.bytes, "FRER", 4), 0);
      FrameResult expected = MakeFrameResult(-1, 1, "Error starting Kelvo");
      EXPECT_EQ(std::memcmp(PacketPayload(sent[0].packet), expected.bytes, kFrameResultSize), 0);
    } else {
      EXPECT_EQ(std::memcmp(sent[0].packet.bytes, "AACK", 4), 0);
      EXPECT_EQ(PacketValue(sent[0].packet), kAckIdle);
    }
    EXPECT_EQ(sent[0].remotePort, f.server.managerPort);
    CheckReset(f);
    // Dealt with once.
    f.server.rendererTimer.state = kRendererLoading;
    fakeNow += 5000;
    f.server.WatchRenderer();
    EXPECT_EQ(f.fake->SendCalls(), 1);
  }
}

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
    FrameServer f;
    f.server.rendererProcess = home_.Start(c.script);
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    plat::ProcessRecord watcher = plat::OpenProcessRecord(f.server.rendererProcess.processId);
    f.server.rendererTimer.state = c.state;
    f.server.ackTimeout = c.ackTimeout;
    // As the relay leaves it for a result that came at the cancel.
    f.server.rendererTimer.seconds = c.ackTimeout;
    f.server.rendererTimer.Start();
    const uint32_t cancelled = fakeNow.load();
    ASSERT_EQ(f.server.CancelRenderer(), 1);
    const int sendCalls = f.fake->SendCalls();
    fakeNow = cancelled + c.graceMs - 1;
    f.server.WatchRenderer();
    EXPECT_EQ(f.server.rendererTimer.state.load(), c.state);
    EXPECT_EQ(f.fake->SendCalls(), sendCalls);

    if (std::string(c.script) != "hang\n") {
      ASSERT_TRUE(AwaitExit(watcher));
    }
    fakeNow = cancelled + c.graceMs;
    f.server.WatchRenderer();
    EXPECT_TRUE(capture.Traced(c.logged));
    EXPECT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
    std::vector<FakeComm::Sent> acks = f.Sent("AACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(PacketValue(acks[0].packet), kAckIdle);
    EXPECT_TRUE(f.Sent("FRER").empty());
    EXPECT_TRUE(f.Sent("FRCM").empty());
    CheckReset(f);
  }
}

}  // namespace
