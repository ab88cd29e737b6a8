// The server on real sockets of 127.0.0.1, this test in the manager's place on
// a port of its own, and the stand-in renderer that the server starts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_fixture.h"
#include "link/config_block.h"
#include "env/job_paths.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/port_owner.h"
#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/seams.h"
#include "support/log_capture.h"
#include "support/manager_socket.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/until.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Generous: a process start under Wine on a loaded machine.
constexpr int kPatienceMs = 20000;


// A socket of the test's that the system is to leave unnamed, as Wine does:
// what comes from it counts by its address.
std::atomic<uint16_t> unnamedPort{0};
plat::PortOwner OwnerUnlessUnnamed(uint32_t address, uint16_t port,
                                   const plat::ProcessRecord& tree) {
  if (port != 0 && port == unnamedPort.load()) return plat::PortOwner::kUnknown;
  return plat::UdpPortOwner(address, port, tree);
}

std::string TagOf(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.bytes), 4);
}

class RealLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = plat::UdpOpen(0);
    ASSERT_NE(manager_, plat::kNoSocket);
    port_ = plat::FreeServerPort();
    ASSERT_NE(port_, 0);
    // The renderers the server starts report to the server.
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", std::to_string(port_).c_str());
    ServerIni()
        .Port(port_)
        .ManagerPort(plat::LocalPort(manager_))
        .AckTimeout(5)
        .WriteTo(std::string(home_.scoped.layout.networkDir) + "Server.ini");
    ASSERT_EQ(server_.Initialise(), 1);
    host_ = std::thread([this] { server_.Run(); });
    running_ = true;
    ASSERT_TRUE(Next("REGS", kPatienceMs));
  }
  void TearDown() override {
    unnamedPort = 0;
    if (running_) StopServer();
    plat::SocketClose(manager_);
  }

  void StopServer() {
    server_.Shutdown();
    host_.join();
    running_ = false;
  }

  // The next packet to the manager within the time, answering keep-alive
  // probes on the way; false when none came.
  bool Receive(Packet& packet, int timeoutMs) {
    return ReceiveAnsweringPings(manager_, packet, timeoutMs, [this] { Send("AACK", kAckPing); });
  }

  // Skips what comes before a packet with this tag.
  bool Next(const char* tag, int timeoutMs) {
    Packet packet;
    while (Receive(packet, timeoutMs)) {
      if (TagOf(packet) == tag) return true;
    }
    return false;
  }

  void Send(const char* tag, int32_t value, const void* payload = nullptr,
            uint16_t length = 0) {
    Packet packet;
    BuildPacket(packet, tag, payload, length, value);
    plat::DatagramSend(manager_, packet.bytes, kPacketSize, kLoopback, port_);
  }

  // What the manager hears after what send does and before the answer to a
  // PING sent behind it: datagrams of this machine to one socket are handled
  // in the order they were sent.
  std::vector<std::string> HeardUntilPinged(const std::function<void()>& send) {
    send();
    Send("PING", 0);
    std::vector<std::string> heard;
    Packet packet;
    while (Receive(packet, kPatienceMs)) {
      std::string tag = TagOf(packet) + " " + std::to_string(PacketValue(packet));
      if (tag == "AACK " + std::to_string(kAckPing)) return heard;
      heard.push_back(tag);
    }
    heard.push_back("(no answer to PING)");
    return heard;
  }

  // The first REGS may come before the server listens, as a manager would
  // find when it connects at once.
  int32_t Connect() { return ConnectWithin(port_, kPatienceMs); }

  // Asks for the machine's description and confirms the registration, which
  // starts the keep-alive.
  void Confirm() {
    Confirmation seen = ConfirmRegistration(port_, kPatienceMs);
    ASSERT_TRUE(seen.connected);
    ASSERT_TRUE(seen.asked);
    EXPECT_EQ(seen.blockBytes, kConfigurationBlockSize);
    EXPECT_TRUE(seen.exited);
  }

  void DeliverJob(const std::string& script) {
    uint8_t header[kJobHeaderSize] = {};
    std::memcpy(header, "NJOB", 4);
    for (uint32_t i = 0; i < 4; ++i) WriteU32(header + kJobWordsOffset + 4 * i, i + 1);
    WriteU32(header + kJobFileSizeOffset, static_cast<uint32_t>(script.size()));
    std::snprintf(reinterpret_cast<char*>(header + kJobFileNameOffset), kJobFileNameSize,
                  "%s", "scene.scn");
    int32_t socket = Connect();
    ASSERT_NE(socket, plat::kNoSocket);
    EXPECT_TRUE(SendBytes(socket, header, kJobHeaderSize));
    // The header is taken from one receive of its own.
    plat::SleepMs(200);
    EXPECT_TRUE(SendBytes(socket, script.data(), static_cast<int>(script.size())));
    plat::SleepMs(200);
    plat::SocketClose(socket);
  }

  // Before the server's threads, which write to it.
  LogCapture capture_;
  StandInHome home_;
  int32_t manager_ = plat::kNoSocket;
  uint16_t port_ = 0;
  RenderServer server_{PromptStart(ServerSystem::WithRenderer(
      RendererSystem{plat::TickCount, plat::SleepMs, plat::StartProcess, plat::CurrentUserName,
                     plat::SetProcessPriority, OwnerUnlessUnnamed}))};
  std::thread host_;
  bool running_ = false;
};

TEST_F(RealLinkTest, EveryFrameTakenFromARendererThatExitsBetweenFramesEndsInAResult) {
  Confirm();
  DeliverJob("render-ms=50\nexit-after-frames=1\n");
  ASSERT_TRUE(Next("AACK", kPatienceMs));
  // Frame 0 is rendered; the renderer then ends without a word, and the
  // later frames meet it gone, or the server without a renderer.
  std::set<int32_t> taken;
  std::map<int32_t, std::string> results;
  for (int32_t frame = 0; frame < 3; ++frame) {
    Send("NEWF", frame);
    Packet packet;
    // A frame not taken is told by silence; one taken by its result.
    int wait = 3000;
    while (Receive(packet, wait)) {
      std::string tag = TagOf(packet);
      if (tag == "AACK" && PacketValue(packet) == kAckFrame) {
        taken.insert(frame);
        wait = kPatienceMs;
      } else if (tag == "FRCM" || tag == "FRER") {
        FrameResult result;
        std::memcpy(result.bytes, PacketPayload(packet), kFrameResultSize);
        results[FrameResultFrame(result)] =
            tag + " " + reinterpret_cast<const char*>(result.bytes + 8);
        Send("AACK", kAckResult);
        break;
      }
    }
  }
  ASSERT_EQ(results[0], "FRCM done");
  for (int32_t frame : taken) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(results.count(frame), 1u);
    if (frame != 0) {
      EXPECT_EQ(results[frame], "FRER Kelvo rebooted");
    }
  }
}

// A second program of this machine sends renderer tags from a socket of its
// own: at idle and while the job's renderer loads, it is not the renderer.
// Where the system does not name sockets' owners (Wine) its address counts.
TEST_F(RealLinkTest, OnlyTheJobsRendererSpeaksForItAnotherLocalProgramDoesNot) {
  const bool named = plat::PortOwnersNamed();
  Confirm();
  int32_t other = plat::UdpOpen(0);
  ASSERT_NE(other, plat::kNoSocket);
  auto fromOther = [&](const char* tag) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, 0);
    plat::DatagramSend(other, packet.bytes, kPacketSize, kLoopback, port_);
  };
  std::vector<std::string> heard = HeardUntilPinged([&] { fromOther("KVRD"); });
  if (!named) {
    // The address rule: with no renderer launched, an announcement is no
    // job's.
    EXPECT_EQ(heard, std::vector<std::string>{});
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
    plat::SocketClose(other);
    return;
  }
  EXPECT_EQ(heard, std::vector<std::string>{});
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
  // No Kelvo has spoken yet: the warning names none.
  EXPECT_TRUE(capture_.Traced("dropped: it is not from Kelvo of this job."));

  std::string cue = home_.dir.File("loaded");
  DeliverJob("report-when=" + cue + "\n");
  for (int i = 0; i < kPatienceMs && server_.Renderer().Observe().processId == 0; ++i) {
    plat::SleepMs(1);
  }
  ASSERT_NE(server_.Renderer().Observe().processId, 0u);
  heard = HeardUntilPinged([&] {
    fromOther("KVRD");
    fromOther("KVDN");
  });
  EXPECT_EQ(heard, std::vector<std::string>{});
  RendererSnapshot loading = server_.Renderer().Observe();
  EXPECT_EQ(loading.state, kRendererLoading);
  EXPECT_EQ(loading.rendererPort, 0);

  WriteFile(cue, "");
  Packet packet;
  ASSERT_TRUE(Receive(packet, kPatienceMs));
  EXPECT_EQ(TagOf(packet) + " " + std::to_string(PacketValue(packet)),
            "AACK " + std::to_string(kAckReady));
  RendererSnapshot ready = server_.Renderer().Observe();
  EXPECT_EQ(ready.state, kRendererReady);
  EXPECT_NE(ready.rendererPort, 0);
  EXPECT_NE(ready.rendererPort, plat::LocalPort(other));
  // Its result for a frame it never had is no result.
  heard = HeardUntilPinged([&] {
    FrameResult result = MakeFrameResult(0, 0, "forged");
    Packet forged;
    BuildPacket(forged, "KVFR", result.bytes, kFrameResultSize, 0);
    plat::DatagramSend(other, forged.bytes, kPacketSize, kLoopback, port_);
    fromOther("KVDN");
  });
  EXPECT_EQ(heard, std::vector<std::string>{});
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererReady);
  plat::SocketClose(other);
}

// A renderer that fails at its start reports going down and exits at once:
// its socket may be gone before the server looks, and the report counts.
TEST_F(RealLinkTest, RendererThatFailsAtItsStartIsHeardAsAFailedStart) {
  Confirm();
  DeliverJob("exit-at-start\n");
  Packet packet;
  while (Receive(packet, kPatienceMs) && TagOf(packet) != "FRER") {
  }
  ASSERT_EQ(TagOf(packet), "FRER");
  EXPECT_STREQ(reinterpret_cast<const char*>(PacketPayload(packet) + 8), "Error starting Kelvo");
  // Taken as its report, unless it was seen still running after its
  // socket had closed (a slow exit): the loading watch then finds it gone.
  EXPECT_TRUE(capture_.Traced("From Kelvo: Going Down") || capture_.Traced("without a report"));
}

TEST_F(RealLinkTest, ShutdownWithTheKeepAliveRunningUnregistersOnceAtTheManager) {
  Confirm();
  // A program on this machine has reported last as a renderer; with no
  // renderer launched, the address rule takes it for no job's.
  int32_t renderer = plat::UdpOpen(0);
  ASSERT_NE(renderer, plat::kNoSocket);
  unnamedPort = plat::LocalPort(renderer);
  Packet ready;
  BuildPacket(ready, "KVRD", nullptr, 0, 0);
  plat::DatagramSend(renderer, ready.bytes, kPacketSize, kLoopback, port_);
  for (int i = 0; i < 2000 && !capture_.Traced("KVRD"); ++i) plat::SleepMs(5);
  // The session that confirmed starts the keep-alive as it ends.
  for (int i = 0; i < 2000 && server_.TEST_Link().TEST_KeepAliveTimer().state.load() != kWatching; ++i) plat::SleepMs(5);
  ASSERT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching);
  StopServer();

  int unregistered = 0;
  Packet packet;
  while (Receive(packet, 500)) unregistered += TagOf(packet) == "UNRG";
  EXPECT_EQ(unregistered, 1);
  // The renderer may be told to cancel (unless the watchdog has found no
  // process behind it first), but hears nothing meant for the manager.
  std::set<std::string> toRenderer;
  while (plat::WaitReadable(renderer, nullptr, 200) == plat::kWaitReady) {
    uint32_t from = 0;
    uint16_t fromPort = 0;
    if (plat::DatagramReceive(renderer, packet.bytes, kPacketSize, &from, &fromPort) ==
        kPacketSize) {
      toRenderer.insert(TagOf(packet));
    }
  }
  toRenderer.erase("CANC");
  EXPECT_TRUE(toRenderer.empty());
  plat::SocketClose(renderer);
}

}  // namespace
