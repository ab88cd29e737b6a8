/*
 * Exercises the datagram calls of the communication object against a second, raw socket on
 * loopback. SetUp opens the server link and the peer; PeerSend and PeerReceive then pass datagrams
 * between them, and the tests check results, byte counts and what is left in the ConnectionInfo. A
 * copy of that structure carries the same socket number, which lets one thread use the socket
 * while another closes it through the original.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "comm/comm_fixture.h"

namespace {

constexpr int kPacket = 144;

class UdpCommTest : public CommTest {
 protected:
  void SetUp() override {
    CommTest::SetUp();
    // A failed ASSERT in the base class leaves only that function, so without this test the code
    // below would go on and use a comm that may not exist.
    if (HasFatalFailure()) return;
    // Port 0 lets the system pick a free one. CreateUDPServer writes the chosen port back, and
    // PeerSend needs it as its destination.
    link.localPort = 0;
    ASSERT_EQ(comm->CreateUDPServer(&link, 0), 0);
    ASSERT_NE(link.udpSocket, plat::kNoSocket);
    ASSERT_NE(link.localPort, 0);
    peer = plat::UdpOpen(0);
    ASSERT_NE(peer, plat::kNoSocket);
    peerPort = plat::LocalPort(peer);
  }
  void TearDown() override {
    // Some tests have closed the link already; a second close is harmless and reports success. It
    // must come before the base class takes comm down.
    comm->CloseUDPServer(&link);
    plat::SocketClose(peer);
    CommTest::TearDown();
  }

  // One datagram that reaches the peer within seconds; empty when none does.
  std::string PeerReceive(uint16_t* fromPort = nullptr) {
    // The wait is bounded, so a datagram that never comes gives an empty string and a failed
    // comparison, not a hanging test.
    if (plat::WaitReadable(peer, nullptr, 5000) != plat::kWaitReady) return "";
    char buffer[512];
    uint32_t address = 0;
    uint16_t port = 0;
    int count = plat::DatagramReceive(peer, buffer, sizeof buffer, &address, &port);
    if (count < 0) return "";
    if (fromPort != nullptr) *fromPort = port;
    return std::string(buffer, static_cast<size_t>(count));
  }

  void PeerSend(const std::string& data) {
    ASSERT_EQ(plat::DatagramSend(peer, data.data(), static_cast<int>(data.size()), kLoopback,
                                 link.localPort),
              static_cast<int>(data.size()));
  }

  ConnectionInfo link;
  int32_t peer = plat::kNoSocket;
  uint16_t peerPort = 0;
};

std::string Packet(char fill) { return std::string(kPacket, fill); }

TEST_F(UdpCommTest, ReceiveLeavesTheSenderInTheLinkAndACopySendsBack) {
  PeerSend(Packet('a'));
  char buffer[kPacket] = {};
  int count = -1;
  // Besides the data, a receive writes the sender's address, port and numeric host name into the
  // link, ready for an answer.
  ASSERT_EQ(comm->ReceiveUDP(&link, buffer, kPacket, &count, 5.0f), 0);
  ASSERT_EQ(count, kPacket);
  EXPECT_EQ(std::string(buffer, kPacket), Packet('a'));
  EXPECT_EQ(link.address, kLoopback);
  EXPECT_EQ(link.remotePort, peerPort);
  EXPECT_STREQ(link.hostName, "127.0.0.1");

  ConnectionInfo reply = link;
  std::string answer = Packet('b');
  int sent = -1;
  ASSERT_EQ(comm->SendUDP(&reply, answer.data(), kPacket, &sent, 5.0f), 0);
  EXPECT_EQ(sent, kPacket);
  uint16_t from = 0;
  EXPECT_EQ(PeerReceive(&from), answer);
  // The answer must leave from the server's own socket, so that the peer sees the port it first
  // sent to.
  EXPECT_EQ(from, link.localPort);
}

// A flood from other programs fills the queue before the datagram thread
// reads it; a default-sized one drops what follows, the renderer's report
// among it.
TEST_F(UdpCommTest, ABurstOfDatagramsWaitsInFullForTheReceiver) {
  // A socket with the system's default queue serves as the yardstick for the enlarged one.
  int32_t plain = plat::UdpOpen(0);
  ASSERT_NE(plain, plat::kNoSocket);
  const int plainBytes = plat::ReceiveBufferBytes(plain);
  plat::SocketClose(plain);
  const int bytes = plat::ReceiveBufferBytes(link.udpSocket);
  RecordProperty("receive_buffer_bytes", bytes);
  EXPECT_GE(bytes, plat::kBurstReceiveBytes) << "a plain socket has " << plainBytes;
  EXPECT_GT(bytes, plainBytes);

  // Several times what a default queue holds of datagrams this size.
  constexpr int kBurst = 3000;
  const std::string packet = Packet('f');
  int sent = 0;
  // Nothing reads until the loop is over, so the queue must hold 3000 * 144 = 432,000 bytes of
  // data at once. A successful send says nothing about loss at the receiver; that shows only in
  // the count of the second loop.
  for (int i = 0; i < kBurst; ++i) {
    if (plat::DatagramSend(peer, packet.data(), kPacket, kLoopback, link.localPort) == kPacket) {
      ++sent;
    }
  }
  EXPECT_EQ(sent, kBurst);
  int received = 0;
  char buffer[kPacket];
  // Half a second without a datagram ends the count, so lost ones make the test fail rather than
  // wait for ever.
  while (plat::WaitReadable(link.udpSocket, nullptr, 500) == plat::kWaitReady &&
         plat::DatagramReceive(link.udpSocket, buffer, kPacket, nullptr, nullptr) == kPacket) {
    ++received;
  }
  EXPECT_EQ(received, sent);
}

TEST_F(UdpCommTest, ReceiveOnACopyOfTheLinkUsesTheSameSocket) {
  PeerSend(Packet('c'));
  ConnectionInfo copy = link;
  char buffer[kPacket];
  int count = 0;
  ASSERT_EQ(comm->ReceiveUDP(&copy, buffer, kPacket, &count, 5.0f), 0);
  EXPECT_EQ(count, kPacket);
  EXPECT_EQ(copy.remotePort, peerPort);
}

TEST_F(UdpCommTest, LongerDatagramIsCutToTheBuffer) {
  PeerSend(std::string(200, 'd'));
  // The extra byte starts as zero and must stay so: it would catch a receive that writes past the
  // 144 bytes it was given.
  char buffer[kPacket + 1] = {};
  int count = 0;
  ASSERT_EQ(comm->ReceiveUDP(&link, buffer, kPacket, &count, 5.0f), 0);
  EXPECT_EQ(count, kPacket);
  EXPECT_EQ(buffer[kPacket], 0);
}

// A resolver that does not answer would hold every sender: a send goes to
// its numeric address or nowhere, whatever name the link carries.
TEST_F(UdpCommTest, SendWithoutAddressLooksNoNameUp) {
  for (const char* hostName : {"127.0.0.1", "localhost", "no-such-host.invalid"}) {
    SCOPED_TRACE(hostName);
    ConnectionInfo target = link;
    target.address = 0;
    std::snprintf(target.hostName, sizeof target.hostName, "%s", hostName);
    target.remotePort = peerPort;
    std::string data = Packet('e');
    int sent = -1;
    EXPECT_NE(comm->SendUDP(&target, data.data(), kPacket, &sent, 5.0f), 0);
    // The count starts at -1, so a zero here proves that the failed call set it.
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(Complained(0, hostName));
    EXPECT_EQ(target.address, 0u);
  }
  std::string data = Packet('f');
  ConnectionInfo target = link;
  target.address = kLoopback;
  target.remotePort = peerPort;
  int sent = -1;
  ASSERT_EQ(comm->SendUDP(&target, data.data(), kPacket, &sent, 5.0f), 0);
  EXPECT_EQ(PeerReceive(), data);
}

TEST_F(UdpCommTest, QuietReceiveTimesOutWithCountZero) {
  ConnectionInfo before = link;
  char buffer[kPacket];
  int count = -1;
  auto start = std::chrono::steady_clock::now();
  // A time-out is not an error: the call returns 0, and the count of 0 tells it from a received
  // datagram. The sender fields keep their earlier values.
  EXPECT_EQ(comm->ReceiveUDP(&link, buffer, kPacket, &count, 0.2f), 0);
  double waited = SecondsSince(start);
  EXPECT_EQ(count, 0);
  // It waited rather than returning at once, and it did not hang.
  EXPECT_GE(waited, 0.15);
  EXPECT_LT(waited, 10.0);
  EXPECT_EQ(link.address, before.address);
  EXPECT_EQ(link.remotePort, before.remotePort);
}

TEST_F(UdpCommTest, CloseFromAnotherThreadWakesABlockedReceive) {
  // Taken before the close, because CloseUDPServer resets the socket in the structure it is given
  // but cannot reach copies.
  ConnectionInfo copy = link;
  std::atomic<bool> entered{false};
  auto receiving = std::async(std::launch::async, [&] {
    char buffer[kPacket];
    int count = -1;
    entered = true;
    int result = comm->ReceiveUDP(&copy, buffer, kPacket, &count, 60.0f);
    // The close may surface as an error or as an empty receive; either will do, as long as the
    // call returns.
    return result != 0 || count == 0;
  });
  while (!entered) std::this_thread::yield();
  // The flag goes up just before the call, so this pause gives the thread time to block inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(comm->CloseUDPServer(&link), 0);
  EXPECT_EQ(link.udpSocket, plat::kNoSocket);
  // Ten seconds is well below the receive's own 60, so a return in time was caused by the close
  // and not by the time-out.
  ASSERT_EQ(receiving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_TRUE(receiving.get());

  // The stale copy still names the closed socket: both calls fail at once.
  char buffer[kPacket];
  int count = -1;
  EXPECT_NE(comm->ReceiveUDP(&copy, buffer, kPacket, &count, 5.0f), 0);
  EXPECT_EQ(count, 0);
  int sent = -1;
  EXPECT_NE(comm->SendUDP(&copy, buffer, kPacket, &sent, 5.0f), 0);
  EXPECT_EQ(sent, 0);
}

TEST_F(UdpCommTest, CloseIsHarmlessWhenNothingIsOpen) {
  EXPECT_EQ(comm->CloseUDPServer(&link), 0);
  EXPECT_EQ(comm->CloseUDPServer(&link), 0);
  // A structure that never had a socket must close without a complaint as well.
  ConnectionInfo never;
  EXPECT_EQ(comm->CloseUDPServer(&never), 0);
  EXPECT_EQ(never.udpSocket, plat::kNoSocket);
  EXPECT_TRUE(Complaints().empty());
}

TEST_F(UdpCommTest, CreateOnATakenPortFailsWithAnError) {
  ConnectionInfo second;
  second.localPort = link.localPort;
  EXPECT_NE(comm->CreateUDPServer(&second, 0), 0);
  EXPECT_EQ(second.udpSocket, plat::kNoSocket);
  // The complaint has to name the port, which is what an operator needs to find the conflict.
  EXPECT_TRUE(Complained(0, std::to_string(link.localPort)));
}

TEST_F(UdpCommTest, SendAndReceiveFromOtherThreadsAtOnce) {
  // The datagram thread receives while a second thread sends on the same
  // socket; the sanitizers watch this one.
  std::atomic<bool> stop{false};
  // Copied here: the test closes the link while the sender still runs.
  ConnectionInfo target = link;
  target.address = kLoopback;
  target.remotePort = peerPort;
  // The link is captured by value and the lambda is mutable because SendUDP takes a pointer to a
  // non-const copy. The stop flag is shared by reference, so the thread must be joined before the
  // test returns.
  std::thread sender([&stop, target, this]() mutable {
    std::string data = Packet('f');
    while (!stop) {
      int sent = 0;
      comm->SendUDP(&target, data.data(), kPacket, &sent, 1.0f);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int i = 0; i < 5; ++i) PeerSend(Packet('g'));
  ConnectionInfo copy = link;
  int received = 0;
  auto start = std::chrono::steady_clock::now();
  while (received < 5 && SecondsSince(start) < 10.0) {
    char buffer[kPacket];
    int count = 0;
    if (comm->ReceiveUDP(&copy, buffer, kPacket, &count, 0.5f) != 0) break;
    if (count == kPacket) ++received;
  }
  EXPECT_EQ(received, 5);
  // Closed while the sender may be in the middle of a call. Its later sends may fail, which it
  // ignores; the flag then ends its loop.
  comm->CloseUDPServer(&link);
  stop = true;
  sender.join();
}

}  // namespace
