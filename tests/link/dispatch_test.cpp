// The datagram thread's reaction to each tag, with the fake library feeding
// it packets from the manager (127.0.0.1) and the renderer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kManager = 0x7F000001;
constexpr uint32_t kRenderer = 0x7F000002;
constexpr uint32_t kStranger = 0x0A000009;

int NoDelay() { return 0; }

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.File("Server.ini"),
              "[Network Configuration]\nManager=127.0.0.1\n[Debug]\nLevel=1\n");
    SetStartDelay(NoDelay);
    fake_ = InstallFakeComm();
    ASSERT_EQ(server_.Initialise(), 1);
    // The renderer "runs": this process stands in for it.
    server_.rendererProcess = plat::CurrentProcessRecord();
    host_ = std::thread([this] { server_.Run(); });
    Until([this] { return !Tags().empty(); });  // the first REGS
    sentBefore_ = fake_->SentPackets().size();
  }
  void TearDown() override {
    NoRendererProcess();
    server_.Shutdown();
    host_.join();
    RemoveFakeComm();
    SetStartDelay(nullptr);
  }

  void Until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
  }

  // Sends one packet and waits until the datagram thread has handled it.
  void Deliver(const char* tag, int32_t value = 0, uint32_t from = kManager,
               const void* payload = nullptr, uint16_t length = 0) {
    Packet packet;
    BuildPacket(packet, tag, payload, length, value);
    size_t handled = Handled();
    fake_->QueueDatagram(std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize), from);
    Until([&] { return Handled() > handled; });
    // The log line comes before the handling; a marker datagram behind it
    // shows that the handling has finished.
    Packet marker;
    BuildPacket(marker, "WAKE", nullptr, 0, 0);
    fake_->QueueDatagram(std::vector<uint8_t>(marker.bytes, marker.bytes + kPacketSize),
                         kStranger);
    Until([&] { return Handled() > handled + 1; });
  }

  size_t Handled() const {
    size_t n = 0;
    for (const std::string& line : capture_.DebugLines()) n += line.rfind("SRV: Packet ", 0) == 0;
    return n;
  }

  // What went out since set-up, as "TAG value" or "TAG" for value 0.
  std::vector<std::string> Tags() const {
    std::vector<std::string> tags;
    std::vector<FakeComm::Sent> sent = fake_->SentPackets();
    for (size_t i = sentBefore_; i < sent.size(); ++i) {
      std::string tag(reinterpret_cast<const char*>(sent[i].packet.bytes), 4);
      int32_t value = PacketValue(sent[i].packet);
      if (value != 0) tag += " " + std::to_string(value);
      tags.push_back(tag);
    }
    return tags;
  }

  // Before a renderer goes down: the reset would wait for this very process
  // and finally terminate it.
  void NoRendererProcess() {
    std::lock_guard<std::mutex> guard(server_.processLock);
    server_.rendererProcess = plat::ProcessRecord{};
  }

  static std::string Ack(int32_t code) { return "AACK " + std::to_string(code); }

  TempDir dir_;
  LogCapture capture_;
  ScopedPaths paths_{dir_.path()};
  FakeComm* fake_ = nullptr;
  RenderServer server_;
  std::thread host_;
  size_t sentBefore_ = 0;
};

TEST_F(DispatchTest, PingIsAnsweredOnlyForTheManager) {
  Deliver("PING", 0, kStranger);
  EXPECT_TRUE(Tags().empty());
  EXPECT_EQ(server_.pingTimer.state.load(), kKeepAliveOff);
  Deliver("PING");
  EXPECT_EQ(Tags(), std::vector<std::string>{Ack(kAckPing)});
  EXPECT_EQ(server_.pingTimer.state.load(), kWatching);
  EXPECT_EQ(fake_->SentPackets().back().remotePort, 1708);
}

TEST_F(DispatchTest, QuietTagsOnlyRestartTheKeepAlive) {
  for (const char* tag : {"ABAK", "TAKE", "TIME", "UBAK", "XxXx"}) {
    server_.pingTimer.state = kInSession;
    Deliver(tag);
    EXPECT_EQ(server_.pingTimer.state.load(), kWatching) << tag;
  }
  EXPECT_TRUE(Tags().empty());
}

TEST_F(DispatchTest, EndOfJobWhileIdleAndWhileLoading) {
  Deliver("ENDJ");
  EXPECT_EQ(Tags(), (std::vector<std::string>{Ack(kAckEndJob), Ack(kAckIdle)}));
  server_.rendererTimer.state = kRendererLoading;
  Deliver("ENDJ");
  EXPECT_EQ(Tags().back(), Ack(kAckEndJob));
  EXPECT_EQ(Tags().size(), 3u);
  EXPECT_EQ(server_.jobCancelled.load(), 1);
  // The renderer reports in late: it is told to cancel, the manager hears nothing.
  Deliver("KVRD", 0, kRenderer);
  EXPECT_EQ(Tags().back(), "CANC");
  EXPECT_EQ(fake_->SentPackets().back().address, kRenderer);
  EXPECT_EQ(server_.rendererTimer.state.load(), kRendererLoading);
}

TEST_F(DispatchTest, CancelIsAnsweredBeforeTheRendererIsCancelled) {
  Deliver("KVRD", 0, kRenderer);
  ASSERT_EQ(Tags(), std::vector<std::string>{Ack(kAckReady)});
  Deliver("CANC");
  EXPECT_EQ(Tags(), (std::vector<std::string>{Ack(kAckReady), Ack(kAckCancel), "CANC"}));
  EXPECT_EQ(server_.jobCancelled.load(), 1);
}

TEST_F(DispatchTest, ReadyRendererIsRememberedAndTheLinkAimedBack) {
  Deliver("KVRD", 0, kRenderer);
  EXPECT_EQ(server_.rendererTimer.state.load(), kRendererReady);
  {
    std::lock_guard<std::recursive_mutex> guard(server_.linkLock);
    EXPECT_EQ(server_.rendererLink.address, kRenderer);
    EXPECT_EQ(server_.rendererLink.udpSocket, server_.managerLink.udpSocket);
  }
  // The answer went to the manager by name, not back to the renderer.
  FakeComm::Sent ready = fake_->SentPackets().back();
  EXPECT_EQ(PacketValue(ready.packet), kAckReady);
  EXPECT_EQ(ready.address, 0u);
  EXPECT_EQ(ready.hostName, "127.0.0.1");
  EXPECT_EQ(server_.pingTimer.state.load(), kKeepAliveOff);
}

TEST_F(DispatchTest, ManagerGoingDownRecycles) {
  server_.pingTimer.state = kWatching;
  Deliver("DOWN");
  EXPECT_TRUE(capture_.Traced("Manager is Shutting Down"));
  EXPECT_EQ(server_.managerGoingDown.load(), 1);
  EXPECT_EQ(server_.pingTimer.state.load(), kKeepAliveOff);
  EXPECT_EQ(server_.managerTimer.state.load(), kRegistering);
  EXPECT_TRUE(capture_.Traced("Recycling"));
  EXPECT_TRUE(Tags().empty());
}

TEST_F(DispatchTest, AcknowledgementsMoveTheRendererState) {
  struct Case {
    uint16_t before;
    int32_t ack;
    uint16_t after;
  };
  const Case cases[] = {
      {kRendererCompleteSent, kAckResult, kRendererReady},
      {kRendererRendering, kAckResult, kRendererRendering},
      {kRendererErrorSent, kAckResult, kRendererErrorSent},
      {kRendererRendering, kAckReset, kRendererIdle},
      {kRendererUserSession, kAckReset, kRendererIdle},
      {kRendererCompleteSent, kAckPing, kRendererCompleteSent},
  };
  for (const Case& c : cases) {
    server_.rendererTimer.state = c.before;
    Deliver("AACK", c.ack);
    EXPECT_EQ(server_.rendererTimer.state.load(), c.after) << c.before << " " << c.ack;
  }
  EXPECT_TRUE(Tags().empty());
}

TEST_F(DispatchTest, UserSessionWithdrawsOnce) {
  server_.pingTimer.state = kWatching;
  Deliver("KVUP", 0, kRenderer);
  Deliver("KVUP", 0, kRenderer);
  EXPECT_EQ(Tags(), std::vector<std::string>{"UNRG"});
  EXPECT_EQ(server_.managerTimer.state.load(), kWithdrawn);
  EXPECT_EQ(server_.rendererTimer.state.load(), kRendererUserSession);
}

TEST_F(DispatchTest, RendererDownBeforeItWasReadyIsAFrameError) {
  server_.rendererTimer.state = kRendererLoading;
  server_.currentFrame = 12;
  lastErrorResult = {};
  NoRendererProcess();
  Deliver("KVDN", 0, kRenderer);
  ASSERT_EQ(Tags(), std::vector<std::string>{"FRER"});
  FrameResult sent;
  std::memcpy(sent.bytes, PacketPayload(fake_->SentPackets().back().packet), kFrameResultSize);
  EXPECT_EQ(FrameResultFrame(sent), 12);
  EXPECT_EQ(FrameResultCode(sent), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(sent.bytes + 8), "Error starting Kelvo");
  EXPECT_FALSE(capture_.Traced("Sending Frame Error Message"));
  EXPECT_EQ(FrameResultFrame(lastErrorResult), 0);
  EXPECT_EQ(server_.rendererTimer.state.load(), kRendererIdle);
}

TEST_F(DispatchTest, RendererDownAnswersIdleUnlessUserOrManagerLeaving) {
  struct Case {
    uint16_t state;
    int32_t goingDown;
    bool idleAck;
  };
  const Case cases[] = {{kRendererReady, 0, true},
                        {kRendererUserSession, 0, false},
                        {kRendererRendering, 1, false}};
  NoRendererProcess();
  for (const Case& c : cases) {
    size_t before = Tags().size();
    server_.rendererTimer.state = c.state;
    server_.managerGoingDown = c.goingDown;
    Deliver("KVDN", 0, kRenderer);
    std::vector<std::string> tags = Tags();
    EXPECT_EQ(tags.size() - before, c.idleAck ? 1u : 0u) << c.state;
    if (c.idleAck) {
      EXPECT_EQ(tags.back(), Ack(kAckIdle));
    }
    EXPECT_EQ(server_.rendererTimer.state.load(), kRendererIdle);
  }
}

TEST_F(DispatchTest, ResultsAreRelayedUnlessTheJobIsGoingAway) {
  FrameResult result = MakeFrameResult(4, 0, "done");
  server_.ackTimeout = 7.0f;
  server_.ackRetries = 3;
  Deliver("KVFR", 0, kRenderer, result.bytes, kFrameResultSize);
  EXPECT_EQ(Tags(), std::vector<std::string>{"FRCM"});
  EXPECT_EQ(server_.rendererTimer.state.load(), kRendererCompleteSent);
  EXPECT_EQ(server_.rendererTimer.seconds.load(), 7.0f);
  EXPECT_EQ(server_.rendererTimer.retries.load(), 3);

  server_.jobCancelled = 1;
  Deliver("KVFR", 0, kRenderer, result.bytes, kFrameResultSize);
  Deliver("KVER", 0, kRenderer, result.bytes, kFrameResultSize);
  EXPECT_EQ(Tags().size(), 1u);
  EXPECT_EQ(server_.rendererTimer.state.load(), kRendererErrorSent);
}

TEST_F(DispatchTest, PriorityWordsAreStored) {
  uint8_t words[8];
  WriteU32(words, 1);
  WriteU32(words + 4, 0x80000000u);
  Deliver("SPRI", 0, kManager, words, 8);
  EXPECT_TRUE(capture_.Traced("Priority and Schedule received"));
  EXPECT_EQ(server_.priorityWithUser.load(), 1u);
  EXPECT_EQ(server_.priorityWithoutUser.load(), 0x80000000u);
}

}  // namespace
