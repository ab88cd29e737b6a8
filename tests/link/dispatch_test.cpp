// The datagram thread's reaction to each tag, with the fake library feeding
// it packets from the manager (127.0.0.1), the renderer and other hosts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/fake_peers.h"
#include "support/seams.h"
#include "support/server_fixture.h"
#include "support/until.h"

namespace {

constexpr uint32_t kManager = 0x7F000001;
constexpr uint32_t kRenderer = 0x7F000002;
constexpr uint32_t kStranger = kStrangerAddress;

// The waits for a renderer to go down; a test may hold them.
void (*sleepWith)(unsigned) = NoSleep;
void Sleep(unsigned ms) { sleepWith(ms); }
std::atomic<bool> launchWaits{false};
std::atomic<bool> launchGoesOn{false};
void SleepUntilTheTestSays(unsigned) {
  launchWaits = true;
  while (!launchGoesOn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
// The last priority the renderer was given: 1 idle, 0 normal.
std::atomic<int> lastPriority{-1};
int RecordPriority(const plat::ProcessRecord&, bool idle) {
  lastPriority = idle ? 1 : 0;
  return 1;
}

class DispatchTest : public FakeCommServerTest {
 protected:
  // onFakeClock: the server's clock and its renderer's read FakeClock.
  explicit DispatchTest(bool onFakeClock = false)
      : FakeCommServerTest(Clocked(
            FakeCommSystem(
                RendererSystem{plat::TickCount, Sleep, StartSelf, NoUser, RecordPriority, OwnersUnknown}),
            onFakeClock)) {}
  static ServerSystem Clocked(const ServerSystem& system, bool onFakeClock) {
    return onFakeClock ? OnFakeClock(system) : system;
  }
  void SetUp() override {
    InstallServer();
    // Before the run, which looks for the renderer at its start.
    WriteFile(dir_.File("kelvo.exe"), "");
    std::snprintf(paths_.layout.homeDir, kPathMax, "%s", dir_.path().c_str());
    RunServer();
    if (HasFatalFailure()) return;
    // A job whose renderer "runs" (this process stands in for it), and the
    // manager has reset the node since.
    AdoptJob();
    ASSERT_EQ(server_.Renderer().Launch(), 1);
    server_.Renderer().OnAcknowledged(kAckReset);
    sentBefore_ = fake_->SentPackets().size();
  }
  void TearDown() override { StopServer(); }

  // Sends one packet and waits until the datagram thread has handled it.
  void Deliver(const char* tag, int32_t value = 0, uint32_t from = kManager,
               const void* payload = nullptr, uint16_t length = 0) {
    Packet packet;
    BuildPacket(packet, tag, payload, length, value);
    fake_->QueueDatagram(std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize), from);
    Settle();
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

  uint32_t AdoptJob(const std::string& path = "") {
    uint32_t job = 0;
    EXPECT_TRUE(server_.Renderer().AdoptJob(JobHeader{}, path.c_str(), &job));
    return job;
  }
  void Result(const char* tag) {
    Packet packet;
    FrameResult done = MakeFrameResult(nextFrame_, 0, "done");
    BuildPacket(packet, tag, done.bytes, kFrameResultSize, 0);
    server_.Renderer().TEST_Apply(DecodePacketCode(packet), kRendererEndpoint, packet);
  }
  // The renderer brought into this state as the manager and the renderer
  // lead there: a new job for Loading (or after a cancel), else the job on
  // hand, its renderer announced from kRenderer.
  void Reach(uint16_t state, const std::string& path = "") {
    RendererSupervisor& renderer = server_.Renderer();
    RendererSnapshot now = renderer.Observe();
    if (state == kRendererLoading || now.cancelled || now.processId == 0 || !path.empty()) {
      AdoptJob(path);
      ASSERT_EQ(renderer.Launch(), 1);
    }
    if (state == kRendererLoading) return;
    if (state == kRendererUserSession) {
      renderer.TEST_Apply(kCodeKvup, kRendererEndpoint);
      return;
    }
    renderer.TEST_Apply(kCodeKvrd, kRendererEndpoint);
    if (state == kRendererIdle) renderer.OnAcknowledged(kAckReset);
    if (state == kRendererIdle || state == kRendererReady) return;
    renderer.Assign(++nextFrame_);
    if (state == kRendererCompleteSent) Result("KVFR");
    if (state == kRendererErrorSent) {
      // The error is relayed; the cancel behind it does not reach the
      // renderer, which stays uncancelled.
      fake_->QueueSendResults({{0, kPacketSize}, {1, 0}});
      Result("KVER");
    }
  }
  // What went out so far is not counted by Tags.
  void Rebase() { sentBefore_ = fake_->SentPackets().size(); }
  uint16_t State() { return server_.Renderer().Observe().state; }

  const ConnectionInfo kRendererEndpoint = RendererEndpoint(kRenderer, FakeComm::kFakePeerPort);
  int32_t nextFrame_ = 100;

  static std::string Ack(int32_t code) { return "AACK " + std::to_string(code); }

  size_t sentBefore_ = 0;
};

TEST_F(DispatchTest, PingIsAnsweredOnlyForTheManager) {
  Deliver("PING", 0, kStranger);
  EXPECT_TRUE(Tags().empty());
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kKeepAliveOff);
  Deliver("PING");
  EXPECT_EQ(Tags(), std::vector<std::string>{Ack(kAckPing)});
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching);
  EXPECT_EQ(fake_->SentPackets().back().remotePort, 1708);
}

TEST_F(DispatchTest, QuietTagsOnlyRestartTheKeepAlive) {
  for (const char* tag : {"ABAK", "TAKE", "TIME", "UBAK", "XxXx"}) {
    server_.TEST_Link().TEST_KeepAliveTimer().state = kInSession;
    Deliver(tag);
    EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching) << tag;
  }
  EXPECT_TRUE(Tags().empty());
}

TEST_F(DispatchTest, EndOfJobWhileIdleAndWhileLoading) {
  Deliver("ENDJ");
  EXPECT_EQ(Tags(), (std::vector<std::string>{Ack(kAckEndJob), Ack(kAckIdle)}));
  Reach(kRendererLoading);
  Deliver("ENDJ");
  EXPECT_EQ(Tags().back(), Ack(kAckEndJob));
  EXPECT_EQ(Tags().size(), 3u);
  EXPECT_TRUE(server_.Renderer().Observe().cancelled);
  // The renderer reports in late: it is told to cancel, the manager hears nothing.
  Deliver("KVRD", 0, kRenderer);
  EXPECT_EQ(Tags().back(), "CANC");
  EXPECT_EQ(fake_->SentPackets().back().address, kRenderer);
  EXPECT_EQ(State(), kRendererLoading);
}

TEST_F(DispatchTest, RendererDownAfterTheJobWasCalledOffWhileLoadingIsNoFrameError) {
  const std::pair<const char*, int32_t> calls[] = {{"CANC", kAckCancel}, {"ENDJ", kAckEndJob}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    size_t before = Tags().size();
    Reach(kRendererLoading);
    Deliver(call.first);
    Deliver("KVDN", 0, kRenderer);
    std::vector<std::string> all = Tags();
    std::vector<std::string> tags(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(tags, (std::vector<std::string>{Ack(call.second), Ack(kAckIdle)}));
    EXPECT_EQ(State(), kRendererIdle);
  }
}

TEST_F(DispatchTest, CancelIsAnsweredBeforeTheRendererIsCancelled) {
  Deliver("KVRD", 0, kRenderer);
  ASSERT_EQ(Tags(), std::vector<std::string>{Ack(kAckReady)});
  Deliver("CANC");
  EXPECT_EQ(Tags(), (std::vector<std::string>{Ack(kAckReady), Ack(kAckCancel), "CANC"}));
  EXPECT_TRUE(server_.Renderer().Observe().cancelled);
}

TEST_F(DispatchTest, ReadyRendererIsRememberedAndTheLinkAimedBack) {
  Deliver("KVRD", 0, kRenderer);
  EXPECT_EQ(State(), kRendererReady);
  EXPECT_EQ(server_.Renderer().Observe().rendererAddress, kRenderer);
  // The answer went to the manager by name, not back to the renderer.
  FakeComm::Sent ready = fake_->SentPackets().back();
  EXPECT_EQ(PacketValue(ready.packet), kAckReady);
  EXPECT_EQ(ready.address, kManager);
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kKeepAliveOff);
}

TEST_F(DispatchTest, ManagerGoingDownRecycles) {
  server_.TEST_Link().TEST_KeepAliveTimer().state = kWatching;
  Deliver("DOWN");
  EXPECT_TRUE(capture_.Traced("Manager is Shutting Down"));
  EXPECT_EQ(server_.TEST_Link().ManagerGoingDown(), 1);
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kKeepAliveOff);
  EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistering);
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
    Reach(c.before);
    Rebase();
    Deliver("AACK", c.ack);
    EXPECT_EQ(State(), c.after) << c.before << " " << c.ack;
  }
  EXPECT_TRUE(Tags().empty());
}

TEST_F(DispatchTest, UserSessionWithdrawsOnce) {
  server_.TEST_Link().TEST_KeepAliveTimer().state = kWatching;
  Deliver("KVUP", 0, kRenderer);
  Deliver("KVUP", 0, kRenderer);
  EXPECT_EQ(Tags(), std::vector<std::string>{"UNRG"});
  EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kWithdrawn);
  EXPECT_EQ(State(), kRendererUserSession);
}

TEST_F(DispatchTest, RendererDownBeforeItWasReadyIsAFrameError) {
  Reach(kRendererLoading);
  Deliver("KVDN", 0, kRenderer);
  ASSERT_EQ(Tags(), std::vector<std::string>{"FRER"});
  FrameResult sent;
  std::memcpy(sent.bytes, PacketPayload(fake_->SentPackets().back().packet), kFrameResultSize);
  // No frame was handed to a renderer that never reported in.
  EXPECT_EQ(FrameResultFrame(sent), -1);
  EXPECT_EQ(FrameResultCode(sent), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(sent.bytes + 8), "Error starting Kelvo");
  EXPECT_FALSE(capture_.Traced("Sending Frame Error Message"));
  EXPECT_EQ(State(), kRendererIdle);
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
  for (const Case& c : cases) {
    Reach(c.state);
    Rebase();
    size_t before = Tags().size();
    server_.TEST_Link().TEST_SetManagerGoingDown(c.goingDown);
    Deliver("KVDN", 0, kRenderer);
    std::vector<std::string> tags = Tags();
    EXPECT_EQ(tags.size() - before, c.idleAck ? 1u : 0u) << c.state;
    if (c.idleAck) {
      EXPECT_EQ(tags.back(), Ack(kAckIdle));
    }
    EXPECT_EQ(State(), kRendererIdle);
  }
}

TEST_F(DispatchTest, ResultsAreRelayedUnlessTheJobIsGoingAway) {
  FrameResult result = MakeFrameResult(4, 0, "done");
  server_.TEST_Settings().limits.ackTimeout = 7.0f;
  server_.TEST_Settings().limits.ackRetries = 3;
  Reach(kRendererRendering);
  Rebase();
  Deliver("KVFR", 0, kRenderer, result.bytes, kFrameResultSize);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"FRCM"}));
  EXPECT_EQ(State(), kRendererCompleteSent);

  // The manager's cancel went to the renderer while it rendered.
  for (const char* tag : {"KVFR", "KVER"}) {
    SCOPED_TRACE(tag);
    Reach(kRendererRendering);
    Deliver("CANC");
    Rebase();
    Deliver(tag, 0, kRenderer, result.bytes, kFrameResultSize);
    // Nothing for the manager; after an error the renderer is told to cancel.
    bool error = tag[2] == 'E';
    EXPECT_EQ(Tags(), error ? std::vector<std::string>{"CANC"} : std::vector<std::string>{});
    EXPECT_EQ(State(), error ? kRendererErrorSent : kRendererCompleteSent);
  }
}

TEST_F(DispatchTest, FrameErrorCancelsTheRendererAndDeletesTheJobFile) {
  std::string job = dir_.File("job.kvo");
  WriteFile(job, "scene");
  Reach(kRendererRendering, job);
  Rebase();
  FrameResult result = MakeFrameResult(4, 3, "failed");
  Deliver("KVER", 0, kRenderer, result.bytes, kFrameResultSize);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"FRER", "CANC"}));
  EXPECT_EQ(fake_->SentPackets().back().address, kRenderer);
  EXPECT_FALSE(Exists(job));
}

TEST_F(DispatchTest, DatagramsAreHandledWhileALaunchWaitsForTheRendererBefore) {
  // The job's renderer (this process, which never goes down) announced
  // itself; the next job's launch waits for it, as long as the test says.
  Deliver("KVRD", 0, kRenderer);
  AdoptJob();
  launchWaits = false;
  launchGoesOn = false;
  sleepWith = SleepUntilTheTestSays;
  std::thread launch([this] { server_.Renderer().Launch(); });
  Until([] { return launchWaits.load(); });
  // Its going-down report, a ping, and an announcement, which before the
  // new renderer is started can only be the earlier one's.
  Deliver("KVDN", 0, kRenderer);
  Deliver("PING");
  Deliver("KVRD", 0, kRenderer);
  EXPECT_TRUE(launchWaits && !launchGoesOn);
  EXPECT_EQ(Tags(), (std::vector<std::string>{Ack(kAckReady), Ack(kAckPing)}));
  EXPECT_TRUE(capture_.Traced("Kelvo of an earlier job is down"));
  EXPECT_TRUE(capture_.Traced("Kelvo of an earlier job reported ready: it is ended"));
  launchGoesOn = true;
  launch.join();
  sleepWith = NoSleep;
  EXPECT_EQ(State(), kRendererLoading);
  Deliver("KVRD", 0, kRenderer);
  EXPECT_EQ(Tags().back(), Ack(kAckReady));
  EXPECT_EQ(State(), kRendererReady);
}

TEST_F(DispatchTest, PriorityWordsAreStored) {
  uint8_t words[8];
  WriteU32(words, 1);
  WriteU32(words + 4, 0x80000000u);
  Deliver("SPRI", 0, kManager, words, 8);
  EXPECT_TRUE(capture_.Traced("Priority and Schedule received"));
  // No user: the word for that situation, 0x80000000, asks for idle.
  EXPECT_EQ(lastPriority.load(), 1);
  WriteU32(words + 4, 0);
  Deliver("SPRI", 0, kManager, words, 8);
  EXPECT_EQ(lastPriority.load(), 0);
}

}  // namespace

namespace {

std::vector<uint8_t> Datagram(const char* tag, const FrameResult* result = nullptr,
                              size_t size = kPacketSize) {
  Packet packet;
  BuildPacket(packet, tag, result != nullptr ? result->bytes : nullptr,
              result != nullptr ? kFrameResultSize : 0, 0);
  std::vector<uint8_t> bytes(packet.bytes, packet.bytes + kPacketSize);
  bytes.resize(size, 0);
  return bytes;
}

std::vector<uint8_t> Damaged(std::vector<uint8_t> bytes) {
  bytes[kPayloadOffset] ^= 1;
  return bytes;
}

// Hosts and programs that are neither the manager nor the renderer, with
// the datagram thread on a fake clock so that a test can move time on to the
// next REGS, PING or resend.
class HostileInputTest : public DispatchTest {
 protected:
  HostileInputTest() : DispatchTest(true) {}
  void SetUp() override {
    fakeNow = 100000;
    server_.TEST_Link().TEST_RegistrationTimer().Start();
    server_.TEST_Link().TEST_KeepAliveTimer().Start();
    DispatchTest::SetUp();
  }
  void TearDown() override {
    DispatchTest::TearDown();
  }

  // A datagram, and the marker behind it handled.
  void Feed(const std::vector<uint8_t>& bytes, uint32_t from) {
    fake_->QueueDatagram(bytes, from);
    Settle();
  }

  void Advance(double seconds) { fakeNow += static_cast<uint32_t>(seconds * 1000.0); }

  // The first packet with this tag among those sent after the first `after`.
  FakeComm::Sent AwaitSent(const char* tag, size_t after) {
    FakeComm::Sent found{};
    Until([&] {
      std::vector<FakeComm::Sent> sent = fake_->SentPackets();
      for (size_t i = after; i < sent.size(); ++i) {
        if (std::memcmp(sent[i].packet.bytes, tag, 4) == 0) {
          found = sent[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST_F(HostileInputTest, StrangersAndOverlongDatagramsChangeNothing) {
  const FrameResult result = MakeFrameResult(3, 0, "done");
  struct Case {
    const char* what;
    uint16_t state;
    std::vector<uint8_t> bytes;
    uint32_t from;
    const char* logged;
  };
  const char* notHere = "dropped: it is not this machine";
  const char* overlong = "Datagram of more than 144 bytes from";
  const Case cases[] = {
      {"KVUP from another host", kRendererReady, Datagram("KVUP"), kStranger, notHere},
      {"KVDN from another host", kRendererLoading, Datagram("KVDN"), kStranger, notHere},
      {"KVRD from another host", kRendererReady, Datagram("KVRD"), kStranger, notHere},
      {"KVFR from another host", kRendererRendering, Datagram("KVFR", &result), kStranger,
       notHere},
      {"KVER from another host", kRendererRendering, Datagram("KVER", &result), kStranger,
       notHere},
      {"NEWF from another host", kRendererReady, Datagram("NEWF"), kStranger,
       "dropped: it is not the manager"},
      {"145-byte PING from the manager", kRendererReady,
       Datagram("PING", nullptr, kPacketSize + 1), kManager, overlong},
      {"145-byte KVFR from the renderer", kRendererRendering,
       Datagram("KVFR", &result, kPacketSize + 1), kRenderer, overlong},
      {"1 byte from the manager", kRendererReady, {0x50}, kManager, "Datagram of 1 bytes from"},
      {"damaged PING from the manager", kRendererReady, Damaged(Datagram("PING")), kManager,
       "127.0.0.1 port 1709 dropped: damaged, or of no known tag"},
  };
  Deliver("KVRD", 0, kRenderer);
  server_.TEST_Link().TEST_KeepAliveTimer().state = kWatching;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reach(c.state);
    Rebase();
    uint16_t registration = server_.TEST_Link().TEST_RegistrationTimer().state;
    size_t before = Tags().size();
    size_t loggedBefore = Count(c.logged);
    Advance(1.0);
    Feed(c.bytes, c.from);
    EXPECT_EQ(Tags().size(), before);
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), registration);
    EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching);
    EXPECT_EQ(Count(c.logged), loggedBefore + 1);
    EXPECT_EQ(server_.Renderer().Observe().rendererAddress, kRenderer);
  }
}

TEST_F(HostileInputTest, ResultsCountOnlyFromTheRendererWithAFrame) {
  struct Case {
    const char* what;
    uint16_t state;
    uint16_t fromPort;
    bool relayed;
  };
  // Last: the relayed error cancels the renderer, which would be ended once
  // its time to go down has passed.
  const Case cases[] = {
      {"idle: a result of an earlier run", kRendererIdle, FakeComm::kFakePeerPort, false},
      {"ready: no frame was handed over", kRendererReady, FakeComm::kFakePeerPort, false},
      {"another program on this machine", kRendererRendering, 4321, false},
      {"rendering", kRendererRendering, FakeComm::kFakePeerPort, true},
  };
  FrameResult result = MakeFrameResult(4, 0, "done");
  Deliver("KVRD", 0, kRenderer);
  for (const Case& c : cases) {
    for (const char* tag : {"KVFR", "KVER"}) {
      SCOPED_TRACE(std::string(c.what) + " " + tag);
      Reach(c.state);
      Rebase();
      size_t before = Tags().size();
      size_t droppedBefore = Count("no frame is outstanding");
      Packet packet;
      BuildPacket(packet, tag, result.bytes, kFrameResultSize, 0);
      // Past the throttle's interval, so that the drop is traced.
      Advance(1.0);
      fake_->QueueDatagram(std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize),
                           kRenderer, c.fromPort);
      Settle();
      std::vector<std::string> all = Tags();
      std::vector<std::string> tags(all.begin() + static_cast<long>(before), all.end());
      if (c.relayed) {
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(tags.front(), std::string(tag) == "KVFR" ? "FRCM" : "FRER");
      } else {
        EXPECT_TRUE(tags.empty());
        EXPECT_EQ(State(), c.state);
        EXPECT_EQ(Count("no frame is outstanding"), droppedBefore + 1);
      }
    }
  }
}

TEST_F(HostileInputTest, AnotherProgramsAnnouncementOrGoingDownTakesNothingOver) {
  const uint16_t kOtherPort = 4321;
  const uint16_t states[] = {kRendererReady, kRendererRendering, kRendererCompleteSent};
  Deliver("KVRD", 0, kRenderer);
  for (const char* tag : {"KVRD", "KVDN"}) {
    const std::string dropped = std::string(tag) +
                                " from 127.0.0.2 port 4321 dropped: Kelvo of this job is at "
                                "127.0.0.2 port 1709.";
    for (uint16_t state : states) {
      SCOPED_TRACE(std::string(tag) + " " + std::to_string(state));
      // No resend falls due meanwhile.
      Reach(state);
      Rebase();
      size_t before = Tags().size();
      size_t warned = Count(dropped);
      Advance(1.0);  // past the throttle's interval
      fake_->QueueDatagram(Datagram(tag), kRenderer, kOtherPort);
      Settle();
      EXPECT_EQ(Tags().size(), before);
      EXPECT_EQ(State(), state);
      EXPECT_EQ(Count(dropped), warned + 1);
      EXPECT_EQ(server_.Renderer().Observe().rendererPort, FakeComm::kFakePeerPort);
      // Kelvo's own repeated announcement still counts.
      Deliver("KVRD", 0, kRenderer);
      EXPECT_EQ(Tags().back(), Ack(kAckReady));
      EXPECT_EQ(State(), kRendererReady);
    }
  }
  size_t sent = fake_->SentPackets().size();
  Deliver("NEWF", 5);
  FakeComm::Sent order = AwaitSent("NEWF", sent);
  EXPECT_EQ(order.address, kRenderer);
  EXPECT_EQ(order.remotePort, FakeComm::kFakePeerPort);
  // Its own going-down report still counts.
  Deliver("KVDN", 0, kRenderer);
  EXPECT_EQ(State(), kRendererIdle);
}

TEST_F(HostileInputTest, FirstAnnouncementOfANewJobNamesItsKelvo) {
  struct Case {
    const char* what;
    int32_t cancelled;
    std::vector<std::string> answer;  // to the first announcement
  };
  const Case cases[] = {
      {"a job going on", 0, {Ack(kAckReady)}},
      {"a job called off while loading", 1, {"CANC"}},
  };
  uint16_t port = 5000;
  Deliver("KVRD", 0, kRenderer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link still names Kelvo of the job before.
    uint16_t earlier = port++;
    uint16_t next = port++;
    fake_->QueueDatagram(Datagram("KVRD"), kRenderer, earlier);
    Settle();
    // A new job; called off while it loads, in the second case.
    AdoptJob();
    if (c.cancelled) server_.Renderer().OnCalledOff(false);
    ASSERT_EQ(server_.Renderer().Launch(), 1);
    size_t before = Tags().size();
    fake_->QueueDatagram(Datagram("KVRD"), kRenderer, next);
    Settle();
    std::vector<std::string> all = Tags();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              c.answer);
    EXPECT_EQ(fake_->SentPackets().back().remotePort, c.cancelled ? next : server_.TEST_Settings().managerPort);
    // From now on the endpoint of the job before is a stranger's too.
    before = Tags().size();
    for (uint16_t other : {earlier, static_cast<uint16_t>(4321)}) {
      Advance(1.0);
      fake_->QueueDatagram(Datagram("KVRD"), kRenderer, other);
      Settle();
    }
    EXPECT_EQ(Tags().size(), before);
    EXPECT_EQ(State(), c.cancelled ? kRendererLoading : kRendererReady);
    EXPECT_EQ(server_.Renderer().Observe().rendererPort, next);
  }
}

TEST_F(HostileInputTest, CountsHeldBackAreWrittenWithoutALaterReport) {
  ConnectionInfo stranger;
  stranger.user = &server_;
  stranger.address = kStranger;
  std::snprintf(stranger.hostName, sizeof stranger.hostName, "192.0.2.9");
  const char* counts[] = {"SRV: Packet dropped: ... and 2 more in the last 1 s\n",
                          "SRV: Connection attempt from unknown manager: ... and 2 more in the last "
                          "1 s\n"};
  for (bool atShutdown : {false, true}) {
    SCOPED_TRACE(atShutdown ? "at shutdown" : "once the interval has passed");
    Advance(1.0);
    for (int i = 0; i < 3; ++i) {
      fake_->QueueDatagram(Datagram("PING"), kStranger);
      server_.TEST_Sessions().HandleSession(&stranger);
    }
    Settle();
    for (const char* count : counts) EXPECT_EQ(Count(count), atShutdown ? 1u : 0u) << count;
    if (atShutdown) {
      server_.Shutdown();
    } else {
      Advance(1.0);
    }
    for (const char* count : counts) {
      Until([&] { return Count(count) == (atShutdown ? 2u : 1u); });
    }
  }
}

TEST_F(HostileInputTest, RendererOnAnInterfaceAddressOfThisMachineIsHeard) {
  Deliver("KVRD", 0, ThisMachineAddress());
  EXPECT_EQ(Tags(), std::vector<std::string>{Ack(kAckReady)});
  EXPECT_EQ(State(), kRendererReady);
}

TEST_F(HostileInputTest, AfterAStrangersPacketTheNextSendStillReachesTheManager) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    double wait;
    const char* tag;
  };
  const Case cases[] = {
      {"REGS retry", [] {}, 20.5, "REGS"},
      {"keep-alive PING",
       [this] {
         server_.TEST_Link().TEST_KeepAliveTimer().Start();
         server_.TEST_Link().TEST_KeepAliveTimer().state = kWatching;
       },
       30.5, "PING"},
      {"result resend",
       [this] { Reach(kRendererCompleteSent); },
       20.5, "FRCM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Feed(Datagram("PING"), kStranger);
    size_t before = fake_->SentPackets().size();
    Advance(c.wait);
    FakeComm::Sent sent = AwaitSent(c.tag, before);
    EXPECT_EQ(sent.address, kManager);
    EXPECT_EQ(sent.remotePort, server_.TEST_Settings().managerPort);
  }
}

TEST_F(HostileInputTest, RegistrationKeepsItsScheduleUnderATrickleOfDatagrams) {
  // One byte every 0.4 s from another host, for 70 s; REGS went out at 0.
  const uint32_t start = fakeNow;
  size_t seen = fake_->SentPackets().size();
  std::vector<double> regsAt;
  for (int i = 0; i < 175; ++i) {
    fake_->QueueDatagram({0x01}, kStranger);
    Until([this] { return fake_->PendingDatagrams() == 0; });
    fakeNow += 400;
    std::vector<FakeComm::Sent> sent = fake_->SentPackets();
    for (; seen < sent.size(); ++seen) {
      if (std::memcmp(sent[seen].packet.bytes, "REGS", 4) == 0) {
        regsAt.push_back((fakeNow - start) / 1000.0);
      }
    }
  }
  // Each REGS restarts the period: a pass that comes a datagram or two late
  // (0.4 s each) makes the next one that much later too.
  ASSERT_EQ(regsAt.size(), 3u);
  double last = 0;
  for (double at : regsAt) {
    EXPECT_NEAR(at - last, 20.6, 1.1);
    last = at;
  }
}

TEST_F(DispatchTest, FrameOwedToARendererThatWentDownIsReported) {
  Deliver("KVRD", 0, kRenderer);
  // The order does not reach the renderer, which then exits. Whether the
  // watchdog finds it gone or its KVDN comes first, the manager hears of it.
  fake_->QueueSendResults({{1, 0}});
  Deliver("NEWF", 8);
  Deliver("KVDN", 0, kRenderer);
  EXPECT_EQ(Tags(),
            (std::vector<std::string>{Ack(kAckReady), Ack(kAckFrame), "FRER", Ack(kAckIdle)}));
  std::vector<FakeComm::Sent> sent = fake_->SentPackets();
  FrameResult report;
  std::memcpy(report.bytes, PacketPayload(sent[sent.size() - 2].packet), kFrameResultSize);
  FrameResult expected = MakeFrameResult(8, 1, "Kelvo rebooted");
  EXPECT_EQ(std::memcmp(report.bytes, expected.bytes, kFrameResultSize), 0);
}

}  // namespace
