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

#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/until.h"
#include "support/seams.h"

namespace {

constexpr uint32_t kManager = 0x7F000001;
constexpr uint32_t kOldRenderer = 0x7F000003;
constexpr uint32_t kNewRenderer = 0x7F000004;
constexpr uint16_t kFakeSenderPort = 1709;


class ResetRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerIni().WriteTo(home_.dir.File("Network") + plat::kPathSeparator + "Server.ini");
    fake_ = InstallFakeComm();
    ASSERT_EQ(server_.Initialise(), 1);
    host_ = std::thread([this] { server_.Run(); });
    Until([this] { return !fake_->SentPackets().empty(); });  // the first REGS
  }
  void TearDown() override {
    server_.Shutdown();
    host_.join();
    RemoveFakeComm();
  }


  // One datagram, handled to its end: the datagram thread has come back for
  // the next one.
  void Handle(const char* tag, uint32_t from) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, 0);
    fake_->QueueDatagram(std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize), from,
                         FakeComm::kFakePeerPort);
    Until([&] { return fake_->AllDatagramsHandled(); });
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
    uint32_t job = 0;
    ASSERT_TRUE(server_.Renderer().AdoptJob(JobHeader{}, home_.Job(name, script).c_str(), &job));
  }

  // The job's renderer announced itself from there (0: not yet).
  void AnnouncedFrom(uint32_t address) {
    if (address != 0) server_.Renderer().TEST_Apply(kCodeKvrd, RendererEndpoint(address, kFakeSenderPort));
  }

  StandInHome home_;
  LogCapture capture_;
  FakeComm* fake_ = nullptr;
  // The fake library's senders are no sockets of this machine.
  RenderServer server_{FakeCommSystem(RendererSystem{plat::TickCount, plat::SleepMs,
                                                     plat::StartProcess, plat::CurrentUserName,
                                                     plat::SetProcessPriority, OwnersUnknown})};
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
    ASSERT_EQ(server_.Renderer().Launch(), 1);
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    AnnouncedFrom(kOldRenderer);
    uint32_t observed = server_.Renderer().Observe().job;
    size_t sentBefore = fake_->SentPackets().size();

    auto interfere = [&] {
      if (c.lateReport) {
        Handle("KVDN", kOldRenderer);
      } else {
        server_.Renderer().Reset(observed);
      }
    };
    ReceiveJob("new.scn", "");
    if (c.beforeLaunch) interfere();
    ASSERT_EQ(server_.Renderer().Launch(), 1);
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    if (!c.beforeLaunch) interfere();

    // The new job goes on, with its renderer alive and tracked.
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererLoading);
    EXPECT_TRUE(server_.Renderer().Alive());
    EXPECT_TRUE(SentSince(sentBefore).empty());
    Handle("KVRD", kNewRenderer);
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererReady);
    Handle("ENDJ", kManager);
    EXPECT_EQ(SentSince(sentBefore),
              (std::vector<std::string>{"AACK " + std::to_string(kAckReady),
                                        "AACK " + std::to_string(kAckEndJob), "CANC"}));
    // The cancel goes on to the real renderer, which goes down.
    ASSERT_TRUE(home_.Send("CANC"));
    ASSERT_EQ(home_.Receive().tag, "KVDN");
    Handle("KVDN", kNewRenderer);
    EXPECT_EQ(SentSince(sentBefore).back(), "AACK " + std::to_string(kAckIdle));
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
    EXPECT_EQ(server_.Renderer().Observe().processId, 0u);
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
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
  }
}

// The watchdog on the test's thread, with a reception (and a launch) of the
// next job run at the moment it has found the old renderer dead or overdue:
// from the trace of the death, or of the kill at the time-out.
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
  if (std::strstr(line, "Kelvo went down abnormaly") != nullptr ||
      std::strstr(line, "Rebooting Kelvo by force due to timeout") != nullptr) {
    RunInterleaveOnce();
  }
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
  return armed ? kOverdue : 0;
}

ServerSystem InterleavingSystem() {
  ServerSystem system = ServerSystem::WithRenderer(
      RendererSystem{ClockThatInterleaves, NoSleep, plat::StartProcess, plat::CurrentUserName,
                     plat::SetProcessPriority, OwnersUnknown});
  system.clock = ClockThatInterleaves;
  return system;
}

class WatchdogRaceTest : public ::testing::Test {
 protected:
  WatchdogRaceTest()
      : fake_(new FakeComm()),
        server_(InterleavingSystem()) {
    SetLogSinks(LogSinks{TraceAndInterleave, NoConsole, FixedTime});
    server_.TEST_UseComm(fake_);
    server_.TEST_Link().TEST_EditEndpoint([](ConnectionInfo& e) { e.udpSocket = 7; });
  }
  ~WatchdogRaceTest() override {
    plat::ProcessRecord watcher = plat::OpenProcessRecord(server_.Renderer().Observe().processId);
    EndProcess(watcher);
    interleave = nullptr;
    watchTrace.clear();
  }

  void ReceiveJob(const std::string& name, const std::string& script) {
    uint32_t job = 0;
    ASSERT_TRUE(server_.Renderer().AdoptJob(JobHeader{}, home_.Job(name, script).c_str(), &job));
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
      {"died, reception before the reset", "exit-after-frames=1\n", false},
      {"died, reception and launch before the reset", "exit-after-frames=1\n", true},
      {"overdue, reception before the kill", "hang\n", false},
      {"overdue, reception and launch before the kill", "hang\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveJob("old.scn", c.oldScript);
    ASSERT_EQ(server_.Renderer().Launch(), 1);
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    plat::ProcessRecord old = plat::OpenProcessRecord(server_.Renderer().Observe().processId);
    // Frame 12 went to it; its render time-out counts from 0.
    server_.Renderer().TEST_Apply(kCodeKvrd, RendererEndpoint(kOldRenderer, kFakeSenderPort));
    ASSERT_EQ(server_.Renderer().Assign(12), 1);
    ASSERT_EQ(server_.Renderer().Observe().state, kRendererRendering);
    bool dies = c.oldScript[0] == 'e';
    if (dies) {
      // It renders the frame and exits without a word.
      ASSERT_TRUE(home_.Send("NEWF"));
      ASSERT_EQ(home_.Receive().tag, "KVFR");
      ASSERT_TRUE(AwaitExit(old));
    }
    size_t errorsBefore = FrameErrors().size();

    {
      std::lock_guard<std::mutex> guard(interleaveLock);
      interleave = [&] {
        ReceiveJob("new.scn", "");
        if (c.launchBeforeReset) {
          EXPECT_EQ(server_.Renderer().Launch(), 1);
        }
      };
    }
    server_.Renderer().Watch();
    EXPECT_FALSE(interleave) << "the watchdog did not get that far";
    if (!c.launchBeforeReset) {
      EXPECT_EQ(server_.Renderer().Launch(), 1);
    }

    // The old renderer is gone and its lost frame reported; the new one runs
    // and is the one the server tracks.
    EXPECT_TRUE(AwaitExit(old));
    plat::CloseProcess(old);
    EXPECT_EQ(FrameErrors().size(), errorsBefore + 1);
    EXPECT_EQ(FrameErrors().back(), "12 Kelvo rebooted");
    ASSERT_EQ(home_.Receive().tag, "KVRD");
    EXPECT_TRUE(server_.Renderer().Alive());
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererLoading);
    plat::ProcessRecord current = plat::OpenProcessRecord(server_.Renderer().Observe().processId);
    EndProcess(current);
  }
}

}  // namespace
