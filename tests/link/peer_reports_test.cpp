// Trace lines that a flood of datagrams provokes: damaged ones are traced at
// most once a second with a count, whoever seems to send them, the manager
// included; the manager's valid packets one by one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "env/metrics.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/fake_peers.h"
#include "support/seams.h"
#include "support/server_fixture.h"
#include "support/until.h"

namespace {

constexpr uint32_t kManager = 0x7F000001;
constexpr uint32_t kRenderer = 0x7F000002;
const metrics::Counter kDropCounters[] = {
    metrics::kDatagramsDroppedDamaged,       metrics::kDatagramsDroppedNotManager,
    metrics::kDatagramsDroppedNotThisMachine, metrics::kDatagramsDroppedImpostor,
    metrics::kDatagramsDroppedNoFrameOutstanding, metrics::kDatagramsDroppedWrongSize,
};

// The fake library's senders hold no socket: who holds one is not known, as
// under Wine, so the address rule decides.
RendererSystem OwnersNotNamed() {
  RendererSystem system = RendererSystem::Real();
  system.portOwner = OwnersUnknown;
  return system;
}

std::vector<uint8_t> Datagram(const char* tag) {
  Packet packet;
  BuildPacket(packet, tag, nullptr, 0, 0);
  return std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize);
}

std::vector<uint8_t> Sized(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

std::vector<uint8_t> Damaged(std::vector<uint8_t> bytes) {
  bytes[kPayloadOffset] ^= 1;
  return bytes;
}

class PeerReportsTest : public FakeCommServerTest {
 protected:
  PeerReportsTest() : FakeCommServerTest(OnFakeClock(FakeCommSystem(OwnersNotNamed()))) {
    fakeNow = 100000;
  }
  void SetUp() override {
    InstallServer();
    RunServer();
  }
  void TearDown() override { StopServer(); }

  void Feed(const std::vector<uint8_t>& bytes, uint32_t from, int times) {
    for (int i = 0; i < times; ++i) fake_->QueueDatagram(bytes, from);
  }
  // One datagram, handled before it returns.
  void FeedOne(const std::vector<uint8_t>& bytes, uint32_t from, uint16_t port) {
    fake_->QueueDatagram(bytes, from, port);
    Settle();
  }
};

TEST_F(PeerReportsTest, DamagedDatagramsAreTracedOnceASecondWithACountFromAnySender) {
  const uint32_t senders[] = {kManager, kStrangerAddress};
  std::vector<uint8_t> shortOne(3, 'P');
  std::vector<uint8_t> longOne = Datagram("PING");
  longOne.push_back(0);
  for (uint32_t from : senders) {
    Feed(Damaged(Datagram("PING")), from, 40);
    Feed(Datagram("QQQQ"), from, 40);  // of no known tag
    Feed(shortOne, from, 10);
    Feed(longOne, from, 10);
  }
  Until([this] { return fake_->AllDatagramsHandled(); });
  EXPECT_EQ(Count("dropped: damaged, or of no known tag"), 1u);
  EXPECT_EQ(Count("SRV: Datagram of "), 0u);
  // The count follows once the second has passed, without a later report.
  fakeNow += 1000;
  Until([this] { return Count("Packet dropped: ... and 199 more in the last 1 s") == 1; });

  // The manager's valid packets are traced and answered one by one.
  const char* traced = "SRV: Packet \"PING\" from 127.0.0.1 (127.0.0.1)";
  size_t answers = fake_->SentPackets().size();
  size_t before = Count(traced);
  Feed(Datagram("PING"), kManager, 3);
  Until([this] { return fake_->AllDatagramsHandled(); });
  EXPECT_EQ(Count(traced), before + 3);
  EXPECT_EQ(fake_->SentPackets().size(), answers + 3);
}

// Each dropped datagram counts under the reason it was dropped for.
TEST_F(PeerReportsTest, EachDropCountsUnderItsReason) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t from;
    uint16_t port;
    metrics::Counter counted;
  };
  std::vector<uint8_t> damaged = Datagram("PING");
  damaged[kPacketSize - 1] ^= 0x5A;
  const Case cases[] = {
      {"NEWF from another host", Datagram("NEWF"), kStrangerAddress, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedNotManager},
      {"KVRD from another host", Datagram("KVRD"), kStrangerAddress, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedNotThisMachine},
      {"damaged PING from the manager", damaged, kManager, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedDamaged},
      {"145-byte PING", Sized(Datagram("PING"), kPacketSize + 1), kManager, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedWrongSize},
      {"1 byte", {0x50}, kManager, FakeComm::kFakePeerPort, metrics::kDatagramsDroppedWrongSize},
      {"KVFR with no frame handed over", Datagram("KVFR"), kRenderer, FakeComm::kFakePeerPort,
       metrics::kDatagramsDroppedNoFrameOutstanding},
      {"KVRD of another program here", Datagram("KVRD"), kRenderer, 4321,
       metrics::kDatagramsDroppedImpostor},
  };
  // Kelvo of the job announces itself; the link names it from then on.
  FeedOne(Datagram("KVRD"), kRenderer, FakeComm::kFakePeerPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before[sizeof kDropCounters / sizeof kDropCounters[0]];
    for (size_t i = 0; i < sizeof kDropCounters / sizeof kDropCounters[0]; ++i) {
      before[i] = server_.TEST_Metrics().Read(kDropCounters[i]);
    }
    FeedOne(c.bytes, c.from, c.port);
    for (size_t i = 0; i < sizeof kDropCounters / sizeof kDropCounters[0]; ++i) {
      uint64_t expected = before[i] + (kDropCounters[i] == c.counted ? 1 : 0);
      EXPECT_EQ(server_.TEST_Metrics().Read(kDropCounters[i]), expected) << "counter " << i;
    }
  }
}

}  // namespace
