// The real program with a busy link on loopback: a flood of datagrams does
// not keep the datagram loop from its other work, and packets that two of
// its threads send to the manager at once each arrive whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_fixture.h"
#include "comm/packet.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "renderer/stand_in_home.h"
#include "support/job_bytes.h"
#include "support/program.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr int kManagerBufferBytes = 4 << 20;
// Long enough for a start under Wine on a loaded machine.
constexpr uint32_t kPatienceMs = 60000;

// The program as a node whose manager is the test: no renderer beside it,
// so that every job it takes fails to start and is reported as such.
class NodeHome {
 public:
  // level 0: no trace lines, which would slow the loop down; errors are
  // still logged.
  explicit NodeHome(int level = 2)
      : program_(CopyProgramTo("kelvo-server", dir.path())), port(plat::FreeServerPort()) {
    manager = plat::UdpOpen(0);
    plat::SetSocketBuffers(manager, 0, kManagerBufferBytes);
    std::filesystem::create_directory(dir.File("Network"));
    ServerIni()
        .Port(port)
        .ManagerPort(plat::LocalPort(manager))
        .AckTimeout(1)
        .Level(level)
        .WriteTo(dir.File("Network/Server.ini"));
  }
  ~NodeHome() {
    EndProcess(server_);
    plat::SocketClose(manager);
  }

  bool Start() {
    std::string line = "\"" + program_ + "\" -d";
    if (!plat::StartCommandProcess(line.c_str(), dir.path().c_str(), server_)) return false;
    int32_t socket = ConnectWithin(port, 30000);
    plat::SocketClose(socket);
    return socket != plat::kNoSocket;
  }

  // The next datagram that reaches the manager within ms, whatever its size;
  // empty when none came.
  std::string Receive(int ms) {
    if (plat::WaitReadable(manager, nullptr, ms) != plat::kWaitReady) return std::string();
    char bytes[kPacketSize + 64];
    uint32_t from = 0;
    uint16_t fromPort = 0;
    int n = plat::DatagramReceive(manager, bytes, sizeof bytes, &from, &fromPort);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
  }

  std::string Log() const { return ReadFile(dir.File("Network/Server.log")); }

  TempDir dir;

 private:
  std::string program_;

 public:
  uint16_t port;
  int32_t manager;

 private:
  plat::ProcessRecord server_;
};

std::string TagOf(const std::string& datagram) { return datagram.substr(0, 4); }

// Sends datagrams to the node as fast as it goes until stopped.
class Flood {
 public:
  Flood(uint16_t port, std::vector<uint8_t> bytes) {
    thread_ = std::thread([this, port, bytes] {
      int32_t socket = plat::UdpOpen(0);
      while (!stop_) {
        if (plat::DatagramSend(socket, bytes.data(), static_cast<int>(bytes.size()), kLoopback,
                               port) == plat::kWouldBlock) {
          std::this_thread::yield();
        }
      }
      plat::SocketClose(socket);
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<uint8_t> PacketBytes(const char* tag) {
  Packet packet;
  BuildPacket(packet, tag, nullptr, 0, 0);
  return std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize);
}

TEST(BusyLink, FloodOfDatagramsDoesNotHoldUpTheRegistration) {
  ASSERT_EQ(plat::NetStartup(), 1);
  {
    NodeHome home;
    ASSERT_TRUE(home.Start());
    // Damaged, so that they are dropped: the loop only ever finds one more
    // waiting. REGS still go out every second until the manager answers.
    std::vector<uint8_t> damaged = PacketBytes("PING");
    damaged[kPayloadOffset] ^= 1;
    Flood flood(home.port, damaged);
    int regs = 0;
    uint32_t start = plat::TickCount();
    while (regs < 3 && plat::TickCount() - start < kPatienceMs) {
      regs += TagOf(home.Receive(1000)) == "REGS";
    }
    EXPECT_EQ(regs, 3) << home.Log();
  }
  plat::NetCleanup();
}

TEST(BusyLink, PacketsSentToTheManagerFromTwoThreadsAtOnceArriveWhole) {
  const int kSessions = 8;
  const int kJobsEach = 200;
  ASSERT_EQ(plat::NetStartup(), 1);
  {
    NodeHome home(0);
    ASSERT_TRUE(home.Start());
    // The datagram thread answers PINGs while session threads report jobs
    // whose renderer cannot be started.
    std::vector<std::string> received;
    std::mutex receivedLock;
    std::atomic<bool> reading{true};
    std::atomic<bool> answering{false};
    std::thread reader([&] {
      while (reading) {
        std::string datagram = home.Receive(100);
        std::lock_guard<std::mutex> guard(receivedLock);
        if (!datagram.empty()) received.push_back(datagram);
        if (TagOf(datagram) == "AACK") answering = true;
      }
    });
    {
      Flood pings(home.port, PacketBytes("PING"));
      // The datagram thread starts after a delay of its own.
      uint32_t start = plat::TickCount();
      while (!answering && plat::TickCount() - start < kPatienceMs) plat::SleepMs(10);
      EXPECT_TRUE(answering);
      std::vector<std::thread> sessions;
      for (int s = 0; s < kSessions; ++s) {
        sessions.emplace_back([&home, s] {
          int32_t socket = plat::TcpConnect(kLoopback, home.port);
          ASSERT_NE(socket, plat::kNoSocket);
          std::string jobs;
          for (int j = 0; j < kJobsEach; ++j) {
            std::string name = "job" + std::to_string(s) + "-" + std::to_string(j) + ".scn";
            jobs += JobHeaderBytes(name, 4) + "data";
          }
          SendAll(socket, jobs + "EXIT");
          ReceiveFor(socket, 1, 60.0f);  // until the node closes the session
          plat::SocketClose(socket);
        });
      }
      for (std::thread& session : sessions) session.join();
    }
    // What was sent last has arrived once the line is quiet.
    for (size_t count = 0;;) {
      plat::SleepMs(500);
      std::lock_guard<std::mutex> guard(receivedLock);
      if (received.size() == count) break;
      count = received.size();
    }
    reading = false;
    reader.join();

    int failedStarts = 0;
    int answers = 0;
    for (const std::string& datagram : received) {
      ASSERT_EQ(datagram.size(), static_cast<size_t>(kPacketSize));
      Packet packet;
      std::memcpy(packet.bytes, datagram.data(), kPacketSize);
      ASSERT_EQ(PacketChecksum(packet), StoredChecksum(packet)) << TagOf(datagram);
      const std::string tag = TagOf(datagram);
      if (tag == "FRER") {
        FrameResult result;
        std::memcpy(result.bytes, PacketPayload(packet), kFrameResultSize);
        EXPECT_STREQ(reinterpret_cast<const char*>(result.bytes + 8), "Error starting Kelvo");
        ++failedStarts;
      } else if (tag == "AACK") {
        EXPECT_EQ(PacketValue(packet), kAckPing);
        ++answers;
      } else {
        EXPECT_TRUE(tag == "REGS" || tag == "PING") << tag;
      }
    }
    // Each failed start the node logged was reported.
    std::string log = home.Log();
    int logged = 0;
    for (size_t at = log.find("Could not start render job."); at != std::string::npos;
         at = log.find("Could not start render job.", at + 1)) {
      ++logged;
    }
    EXPECT_GT(logged, 0);
    EXPECT_EQ(failedStarts, logged);
    EXPECT_GT(answers, 0);
  }
  plat::NetCleanup();
}

}  // namespace
