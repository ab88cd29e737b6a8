// The server on real sockets of 127.0.0.1, this test in the manager's place on
// a port of its own, and the stand-in renderer that the server starts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "comm/comm_fixture.h"
#include "link/config_block.h"
#include "link/job_paths.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Generous: a process start under Wine on a loaded machine.
constexpr int kPatienceMs = 20000;

int NoDelay() { return 0; }

std::string TagOf(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.bytes), 4);
}

class RealLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStartDelay(NoDelay);
    manager_ = plat::UdpOpen(0);
    ASSERT_NE(manager_, plat::kNoSocket);
    port_ = plat::FreeServerPort();
    ASSERT_NE(port_, 0);
    // The renderers the server starts report to the server.
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", std::to_string(port_).c_str());
    WriteFile(std::string(home_.scoped.layout.networkDir) + "Server.ini",
              "[Network Configuration]\nManager=127.0.0.1\nPort=" + std::to_string(port_) +
                  "\nManager Port=" + std::to_string(plat::LocalPort(manager_)) +
                  "\n[Timers]\nAcknowledgment Timeout=5\n[Debug]\nLevel=1\n");
    ASSERT_EQ(server_.Initialise(), 1);
    host_ = std::thread([this] { server_.Run(); });
    running_ = true;
    ASSERT_TRUE(Next("REGS", kPatienceMs));
  }
  void TearDown() override {
    if (running_) StopServer();
    plat::SocketClose(manager_);
    SetStartDelay(nullptr);
  }

  void StopServer() {
    server_.Shutdown();
    host_.join();
    running_ = false;
  }

  // The next packet to the manager within the time, answering keep-alive
  // probes on the way; false when none came.
  bool Receive(Packet& packet, int timeoutMs) {
    uint32_t start = plat::TickCount();
    for (;;) {
      int left = timeoutMs - static_cast<int>(plat::TickCount() - start);
      if (left <= 0 || plat::WaitReadable(manager_, nullptr, left) != plat::kWaitReady) {
        return false;
      }
      uint32_t from = 0;
      uint16_t fromPort = 0;
      if (plat::DatagramReceive(manager_, packet.bytes, kPacketSize, &from, &fromPort) !=
          kPacketSize) {
        continue;
      }
      if (TagOf(packet) == "PING") {
        Send("AACK", kAckPing);
        continue;
      }
      return true;
    }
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

  // The first REGS may come before the server listens, as a manager would
  // find when it connects at once.
  int32_t Connect() { return ConnectWithin(port_, kPatienceMs); }

  // Asks for the machine's description and confirms the registration, which
  // starts the keep-alive.
  void Confirm() {
    int32_t socket = Connect();
    ASSERT_NE(socket, plat::kNoSocket);
    ASSERT_TRUE(SendBytes(socket, "GSCB", 4));
    uint8_t block[kConfigurationBlockSize];
    int got = 0;
    while (got < kConfigurationBlockSize) {
      int n = plat::SocketReceive(socket, block + got, kConfigurationBlockSize - got);
      if (n <= 0) break;
      got += n;
    }
    EXPECT_EQ(got, kConfigurationBlockSize);
    EXPECT_TRUE(SendBytes(socket, "EXIT", 4));
    plat::SocketClose(socket);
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

  StandInHome home_;
  int32_t manager_ = plat::kNoSocket;
  uint16_t port_ = 0;
  RenderServer server_;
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

TEST_F(RealLinkTest, ShutdownWithTheKeepAliveRunningUnregistersOnceAtTheManager) {
  Confirm();
  // A renderer on this machine has reported last: the link points at it.
  int32_t renderer = plat::UdpOpen(0);
  ASSERT_NE(renderer, plat::kNoSocket);
  Packet ready;
  BuildPacket(ready, "KVRD", nullptr, 0, 0);
  plat::DatagramSend(renderer, ready.bytes, kPacketSize, kLoopback, port_);
  ASSERT_TRUE(Next("AACK", kPatienceMs));
  // The session that confirmed starts the keep-alive as it ends.
  for (int i = 0; i < 2000 && server_.pingTimer.state.load() != kWatching; ++i) plat::SleepMs(5);
  ASSERT_EQ(server_.pingTimer.state.load(), kWatching);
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
