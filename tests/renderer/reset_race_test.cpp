// A reset or a going-down report about one renderer never acts on the next:
// the datagram thread runs on the fake library, the renderers are real
// stand-ins that report to the test's own socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kManager = 0x7F000001;
constexpr uint32_t kOldRenderer = 0x7F000003;
constexpr uint32_t kNewRenderer = 0x7F000004;
constexpr uint32_t kMarker = 0x0A000001;  // not the manager: ignored but logged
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

  size_t Markers() const {
    std::vector<std::string> lines = capture_.DebugLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Packet \"MARK\"") != std::string::npos;
    }));
  }

  // One datagram, handled to its end: a marker queued behind it is logged
  // only once the datagram thread is through with it.
  void Handle(const char* tag, uint32_t from) {
    size_t before = Markers();
    for (const char* each : {tag, "MARK"}) {
      Packet packet;
      BuildPacket(packet, each, nullptr, 0, 0);
      fake_->QueueDatagram(std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize),
                           each == tag ? from : kMarker);
    }
    WaitFor([&] { return Markers() > before; });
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

}  // namespace
