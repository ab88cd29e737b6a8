// Each dropped datagram is counted under the reason it was dropped for, with
// the fake library feeding the datagram thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "env/metrics.h"
#include "platform/process.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kManager = 0x7F000001;
constexpr uint32_t kRenderer = 0x7F000002;

// The test compares all of these counters for each case, so a drop counted under two reasons or
// under the wrong one fails. A failure prints the index into this list.
const metrics::Counter kDropCounters[] = {
    metrics::kDatagramsDroppedDamaged,       metrics::kDatagramsDroppedNotManager,
    metrics::kDatagramsDroppedNotThisMachine, metrics::kDatagramsDroppedImpostor,
    metrics::kDatagramsDroppedNoFrameOutstanding, metrics::kDatagramsDroppedWrongSize,
};

int NoDelay() { return 0; }

// The fake library's senders hold no socket: who holds one is not known, as
// under Wine, so the address rule decides.
RendererSystem OwnersNotNamed() {
  // Only the port owner lookup is replaced; the rest stays as Real() gives it.
  RendererSystem system = RendererSystem::Real();
  system.portOwner = OwnersUnknown;
  return system;
}

// The packet is built at full length first and then cut or padded with zeros. Datagram("PING",
// kPacketSize + 1) is therefore a well-formed packet with one extra zero byte, wrong in nothing
// but its length.
std::vector<uint8_t> Datagram(const char* tag, size_t size = kPacketSize) {
  Packet packet;
  BuildPacket(packet, tag, nullptr, 0, 0);
  std::vector<uint8_t> bytes(packet.bytes, packet.bytes + kPacketSize);
  bytes.resize(size, 0);
  return bytes;
}

class DropCountsTest : public ::testing::Test {
 protected:
  // The settings file and the fake library have to be in place before Initialise, and Run gets its
  // own thread so that the test can feed datagrams meanwhile.
  void SetUp() override {
    WriteFile(dir_.File("Server.ini"),
              "[Network Configuration]\nManager=127.0.0.1\n[Debug]\nLevel=1\n");
    SetStartDelay(NoDelay);
    fake_ = InstallFakeComm();
    ASSERT_EQ(server_.Initialise(), 1);
    host_ = std::thread([this] { server_.Run(); });
    Until([this] { return !fake_->SentPackets().empty(); });  // the first REGS
  }
  // Shutdown comes before the join because Run has to return first. The fake library goes only
  // after the join, when the host thread can no longer call it.
  void TearDown() override {
    server_.Shutdown();
    host_.join();
    RemoveFakeComm();
    SetStartDelay(nullptr);
  }

  // Polls up to 5000 times with 1 ms sleeps, so a condition that never holds fails after about
  // five seconds instead of hanging.
  void Until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
  }

  // Waits until the datagram is handled, so counters read afterwards already include it.
  void Feed(const std::vector<uint8_t>& bytes, uint32_t from, uint16_t port) {
    fake_->QueueDatagram(bytes, from, port);
    Until([this] { return fake_->AllDatagramsHandled(); });
  }

  // Members are built in this order: paths_ needs the directory of dir_, and server_ comes after
  // both.
  TempDir dir_;
  LogCapture capture_;
  ScopedPaths paths_{dir_.path()};
  FakeComm* fake_ = nullptr;
  RenderServer server_{OwnersNotNamed()};
  std::thread host_;
};

TEST_F(DropCountsTest, EachDropCountsUnderItsReason) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t from;
    uint16_t port;
    metrics::Counter counted;
  };
  std::vector<uint8_t> damaged = Datagram("PING");
  // XOR with a non-zero value always changes the byte, here the last one, so tag and length stay
  // right.
  damaged[kPacketSize - 1] ^= 0x5A;
  const Case cases[] = {
      {"NEWF from another host", Datagram("NEWF"), kStrangerAddress, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedNotManager},
      {"KVRD from another host", Datagram("KVRD"), kStrangerAddress, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedNotThisMachine},
      {"damaged PING from the manager", damaged, kManager, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedDamaged},
      {"145-byte PING", Datagram("PING", kPacketSize + 1), kManager, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedWrongSize},
      {"1 byte", {0x50}, kManager, FakeComm::kFakePeerPort, metrics::kDatagramsDroppedWrongSize},
      {"KVFR with no frame handed over", Datagram("KVFR"), kRenderer, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedNoFrameOutstanding},
      {"KVRD of another program here", Datagram("KVRD"), kRenderer, 4321,
       metrics::kDatagramsDroppedImpostor},
  };
  // Kelvo of the job announces itself; the link names it from then on.
  Feed(Datagram("KVRD"), kRenderer, FakeComm::kFakePeerPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counts are compared with a snapshot taken just before the feed, since earlier cases have
    // already raised some of them.
    uint64_t before[sizeof kDropCounters / sizeof kDropCounters[0]];
    for (size_t i = 0; i < sizeof kDropCounters / sizeof kDropCounters[0]; ++i) {
      before[i] = metrics::Read(kDropCounters[i]);
    }
    Feed(c.bytes, c.from, c.port);
    for (size_t i = 0; i < sizeof kDropCounters / sizeof kDropCounters[0]; ++i) {
      uint64_t expected = before[i] + (kDropCounters[i] == c.counted ? 1 : 0);
      EXPECT_EQ(metrics::Read(kDropCounters[i]), expected) << "counter " << i;
    }
  }
}

}  // namespace
