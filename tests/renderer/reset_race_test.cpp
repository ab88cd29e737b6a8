// A reset or a going-down report about one renderer never acts on the next:
// the datagram thread runs on the fake library, the renderers are real
// stand-ins that report to the test's own socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "renderer/renderer_seams.h"
#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kManager = 0x7F000001;
constexpr uint32_t kOldRenderer = 0x7F000003;
constexpr uint32_t kNewRenderer = 0x7F000004;
constexpr uint16_t kFakeSenderPort = 1709;

int NoDelay() { return 0; }

class ResetRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(home_.dir.File("Network") + plat::kPathSeparator + "Server.ini",
              "[Network Configuration]\nManager=127.0.0.1\n[Debug]\nLevel=1\n");
    SetStartDelay(NoDelay);
    fake_ = InstallFakeComm();
    ASSERT_EQ(server_.Initialise(), 1);
    host_ = std::thread([this] { server_.Run(); });
    WaitFor([this] { return !fake_->SentPackets().empty(); });  // the first REGS
  }
  void TearDown() override {
    server_.Shutdown();
    host_.join();
    RemoveFakeComm();
    SetStartDelay(nullptr);
  }

  void WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
  }

  // One datagram, handled to its end: the datagram thread has come back for
  // the next one.
  void Handle(const char* tag, uint32_t from) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, 0);
    fake_->QueueDatagram(std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize), from,
                         FakeComm::kFakePeerPort);
    WaitFor([&] { return fake_->AllDatagramsHandled(); });
  }

  // What went out since `from`, as tags with the acknowledgement's code.
  std::vector<std::string> SentSince(size_t from) const {
    std::vector<std::string> tags;
    std::vector<FakeComm::Sent> sent = fake_->SentPackets();
    for (size_t i = from; i < sent.size(); ++i) {
      std::string tag(reinterpret_cast<const char*>(sent[i].packet.bytes), 4);
      if (tag == "AACK") tag += " " + std::to_string(PacketValue(sent[i].packet));
      tags.push_back(tag);
    }
    return tags;
  }

  // A job arrives: the reception marks it, then the renderer is launched.
  void ReceiveJob(const std::string& name, const std::string& script) {
    std::snprintf(server_.jobFilePath, kPathMax, "%s", home_.Job(name, script).c_str());
    server_.rendererTimer.state = kRendererLoading;
    server_.NoteNewJob();
    // As a reception does: the render time-out counts from the job's arrival.
    server_.frameStartTick = TimerClockNow();
    server_.BeginJobFrames();
    server_.jobCancelled = 0;
  }

  void AnnouncedFrom(uint32_t address) {
    std::lock_guard<std::recursive_mutex> guard(server_.linkLock);
    server_.rendererLink.address = address;
    server_.rendererLink.remotePort = kFakeSenderPort;
  }

  StandInHome home_;
  LogCapture capture_;
  FakeComm* fake_ = nullptr;
  RenderServer server_;
  std::thread host_;
};

TEST_F(ResetRaceTest, ResetOrLateReportOfTheOldRendererLeavesTheNewJobRunning) {
  struct Case {
    const char* what;
    bool lateReport;    // the old renderer's KVDN, else the watchdog's reset
    bool beforeLaunch;  // between the reception and the launch, else after it
  };
  const Case cases[] = {
      {"watchdog reset, then launch", false, true},
      {"launch, then watchdog reset", false, false},
      {"late KVDN, then launch", true, true},
      {"launch, then late KVDN", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old renderer reported in from its endpoint, then died.
    ReceiveJob("old.scn", "exit-after-frames=0\n");
    ASSERT_EQ(server_.LaunchRenderer(), 1);
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    AnnouncedFrom(kOldRenderer);
    uint32_t observed = server_.CurrentJob();
    size_t sentBefore = fake_->SentPackets().size();

    auto interfere = [&] {
      if (c.lateReport) {
        Handle("KVDN", kOldRenderer);
      } else {
        server_.ResetRenderer(observed);
      }
    };
    ReceiveJob("new.scn", "");
    if (c.beforeLaunch) interfere();
    ASSERT_EQ(server_.LaunchRenderer(), 1);
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    if (!c.beforeLaunch) interfere();

    // The new job goes on, with its renderer alive and tracked.
    EXPECT_EQ(server_.rendererTimer.state.load(), kRendererLoading);
    EXPECT_EQ(server_.RendererAlive(), 1);
    EXPECT_TRUE(SentSince(sentBefore).empty());
    Handle("KVRD", kNewRenderer);
    EXPECT_EQ(server_.rendererTimer.state.load(), kRendererReady);
    Handle("ENDJ", kManager);
    EXPECT_EQ(SentSince(sentBefore),
              (std::vector<std::string>{"AACK " + std::to_string(kAckReady),
                                        "AACK " + std::to_string(kAckEndJob), "CANC"}));
    // The cancel goes on to the real renderer, which goes down.
    ASSERT_TRUE(home_.Send("CANC"));
    ASSERT_EQ(home_.Receive().tag, "KVDN");
    Handle("KVDN", kNewRenderer);
    EXPECT_EQ(SentSince(sentBefore).back(), "AACK " + std::to_string(kAckIdle));
    EXPECT_EQ(server_.rendererTimer.state.load(), kRendererIdle);
    EXPECT_EQ(server_.rendererProcess.process, 0u);
  }
  EXPECT_FALSE(capture_.Traced("Error starting Kelvo"));
  EXPECT_FALSE(capture_.Traced("Terminating previous Kelvo session by force"));
}

TEST_F(ResetRaceTest, CancelWhileLoadingThenGoingDownIsAnIdleAnswer) {
  for (const char* cancel : {"CANC", "ENDJ"}) {
    SCOPED_TRACE(cancel);
    ReceiveJob("job.scn", "");
    AnnouncedFrom(0);
    size_t sentBefore = fake_->SentPackets().size();
    Handle(cancel, kManager);
    Handle("KVDN", kNewRenderer);
    int32_t answer = cancel[0] == 'C' ? kAckCancel : kAckEndJob;
    EXPECT_EQ(SentSince(sentBefore), (std::vector<std::string>{"AACK " + std::to_string(answer),
                                                               "AACK " + std::to_string(kAckIdle)}));
    EXPECT_EQ(server_.rendererTimer.state.load(), kRendererIdle);
  }
}

// The watchdog on the test's thread, with a reception (and a launch) of the
// next job run at the moment it has found the old renderer dead or overdue:
// from the trace of the death, or from the clock read of the time-out.
std::mutex interleaveLock;
std::function<void()> interleave;
std::vector<std::string> watchTrace;

void RunInterleaveOnce() {
  std::function<void()> run;
  {
    std::lock_guard<std::mutex> guard(interleaveLock);
    run.swap(interleave);
  }
  if (run) run();
}

void TraceAndInterleave(const char* line) {
  {
    std::lock_guard<std::mutex> guard(interleaveLock);
    watchTrace.emplace_back(line);
  }
  if (std::strstr(line, "Kelvo went down abnormaly") != nullptr) RunInterleaveOnce();
}
void NoConsole(const char*) {}
void FixedTime(plat::LocalTime& out) { out = LogCapture::fixedTime; }

constexpr uint32_t kOverdue = 0x7FFFFFFF;
uint32_t ClockThatInterleaves() {
  bool armed;
  {
    std::lock_guard<std::mutex> guard(interleaveLock);
    armed = static_cast<bool>(interleave);
  }
  if (!armed) return 0;
  RunInterleaveOnce();
  return kOverdue;
}
void NoSleep(unsigned) {}

class WatchdogRaceTest : public ::testing::Test {
 protected:
  WatchdogRaceTest() : fake_(new FakeComm()) {
    SetLogSinks(LogSinks{TraceAndInterleave, NoConsole, FixedTime});
    SetTimerClock(ClockThatInterleaves);
    SetRendererWaitSleep(NoSleep);
    server_.comm = fake_;
    server_.managerLink.udpSocket = 7;
  }
  ~WatchdogRaceTest() override {
    EndProcess(server_.rendererProcess);
    SetRendererWaitSleep(nullptr);
    SetTimerClock(nullptr);
    interleave = nullptr;
    watchTrace.clear();
  }

  void ReceiveJob(const std::string& name, const std::string& script) {
    std::snprintf(server_.jobFilePath, kPathMax, "%s", home_.Job(name, script).c_str());
    server_.rendererTimer.state = kRendererLoading;
    server_.NoteNewJob();
    server_.BeginJobFrames();
  }

  // The frame and text of each FRER sent.
  std::vector<std::string> FrameErrors() {
    std::vector<std::string> reports;
    for (const FakeComm::Sent& sent : fake_->SentPackets()) {
      if (std::memcmp(sent.packet.bytes, "FRER", 4) != 0) continue;
      const uint8_t* result = PacketPayload(sent.packet);
      reports.push_back(std::to_string(static_cast<int32_t>(ReadU32(result))) + " " +
                        reinterpret_cast<const char*>(result + 8));
    }
    return reports;
  }

  LogCapture restore_;  // the sinks and the level afterwards
  StandInHome home_;
  FakeComm* fake_;  // owned by the server
  RenderServer server_;
};

TEST_F(WatchdogRaceTest, DeadOrOverdueRendererFoundJustBeforeTheNextJobLeavesThatJobAlone) {
  struct Case {
    const char* what;
    const char* oldScript;
    bool launchBeforeReset;  // else only the reception comes first
  };
  const Case cases[] = {
      {"died, reception before the reset", "exit-after-frames=0\n", false},
      {"died, reception and launch before the reset", "exit-after-frames=0\n", true},
      {"overdue, reception before the kill", "hang\n", false},
      {"overdue, reception and launch before the kill", "hang\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveJob("old.scn", c.oldScript);
    ASSERT_EQ(server_.LaunchRenderer(), 1);
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    plat::ProcessRecord old = plat::OpenProcessRecord(server_.rendererProcess.processId);
    {
      std::lock_guard<std::recursive_mutex> guard(server_.linkLock);
      server_.rendererLink.address = kOldRenderer;
      server_.rendererLink.remotePort = kFakeSenderPort;
    }
    server_.rendererTimer.state = kRendererRendering;
    server_.currentFrame = 12;
    server_.frameStartTick = 0;
    bool dies = c.oldScript[0] == 'e';
    if (dies) {
      ASSERT_TRUE(AwaitExit(old));
    }
    size_t errorsBefore = FrameErrors().size();

    {
      std::lock_guard<std::mutex> guard(interleaveLock);
      interleave = [&] {
        ReceiveJob("new.scn", "");
        if (c.launchBeforeReset) {
          EXPECT_EQ(server_.LaunchRenderer(), 1);
        }
      };
    }
    server_.WatchRenderer();
    EXPECT_FALSE(interleave) << "the watchdog did not get that far";
    if (!c.launchBeforeReset) {
      EXPECT_EQ(server_.LaunchRenderer(), 1);
    }

    // The old renderer is gone and its lost frame reported; the new one runs
    // and is the one the server tracks.
    EXPECT_TRUE(AwaitExit(old));
    plat::CloseProcess(old);
    EXPECT_EQ(FrameErrors().size(), errorsBefore + 1);
    EXPECT_EQ(FrameErrors().back(), "12 Kelvo rebooted");
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    EXPECT_EQ(server_.RendererAlive(), 1);
    EXPECT_EQ(server_.rendererTimer.state.load(), kRendererLoading);
    EndProcess(server_.rendererProcess);
  }
}

}  // namespace
