/*
 * Checks what the server's send methods return and what they hand to the communication object.
 * Each test scripts the results of a fake object, calls a sender, and then looks at the number of
 * calls and the recorded packets. The server owns the fake, so a test that swaps it must also see
 * to the old one and to the fixture's pointer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/process.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"

namespace {

class SendersTest : public ::testing::Test {
 protected:
  SendersTest() : fake_(new FakeComm()) {
    server_.comm = fake_;
    server_.managerPort = 1708;
    plat::MutexLock guard(server_.linkLock);
    server_.managerLink.udpSocket = 7;
    std::snprintf(server_.managerLink.hostName, sizeof server_.managerLink.hostName,
                  "%s", "manager.farm");
  }

  LogCapture capture_;
  RenderServer server_;
  FakeComm* fake_;  // owned by the server
};

TEST_F(SendersTest, ShortSendsAreRetriedThreeTimesInAll) {
  struct Case {
    std::vector<FakeComm::SendResult> script;
    int result;
    int calls;
  };
  // Each pair is a status and a number of bytes sent. 100 + 144 completes the 244-byte packet in
  // two calls, while 100 + 0 + 143 is one byte short after the third and last. A status other than
  // 0 ends the sending at once, whatever tries are left.
  const Case cases[] = {
      {{}, 1, 1},
      {{{0, 100}, {0, 144}}, 1, 2},
      {{{0, 100}, {0, 0}, {0, 143}}, 0, 3},
      {{{1, 0}}, 0, 1},
      {{{0, 50}, {-1, 0}}, 0, 2},
  };
  for (const Case& c : cases) {
    FakeComm* fake = new FakeComm();
    // The new fake is in place before the old one is deleted, so the server never points at a
    // deleted object. A fake per case also starts the call count at zero.
    TCPcomm* old = server_.comm.exchange(fake);
    delete old;
    fake->QueueSendResults(c.script);
    EXPECT_EQ(server_.SendPing(), c.result);
    EXPECT_EQ(fake->SendCalls(), c.calls);
  }
  // The fixture's pointer still names the first fake, deleted in the loop.
  fake_ = static_cast<FakeComm*>(server_.comm.load());
}

TEST_F(SendersTest, NoCommunicationObjectSendsNothing) {
  // The exchange passes ownership to the test; fake_ must not be used after this.
  delete server_.comm.exchange(nullptr);
  EXPECT_EQ(server_.SendAck(kAckPing), 0);
  EXPECT_EQ(server_.Renderer().Cancel(), 0);
}

TEST_F(SendersTest, ManagerPacketsGoToTheManagerWhoeverSentLast) {
  // As a receive from another host leaves the link.
  std::snprintf(server_.managerName, sizeof server_.managerName, "%s", "manager.farm");
  {
    plat::MutexLock guard(server_.linkLock);
    std::snprintf(server_.managerLink.hostName, sizeof server_.managerLink.hostName, "%s",
                  "192.0.2.9");
    server_.managerLink.address = kStrangerAddress;
    server_.managerLink.remotePort = 5555;
  }
  EXPECT_EQ(server_.SendAck(kAckFrame), 1);
  EXPECT_EQ(server_.SendRegister(), 1);
  std::vector<FakeComm::Sent> sent = fake_->SentPackets();
  ASSERT_EQ(sent.size(), 2u);
  for (const FakeComm::Sent& s : sent) {
    EXPECT_EQ(s.remotePort, 1708);
    // Neither the stranger's address nor its port or name may show up: the packet carries the name
    // from managerName and the port from managerPort.
    EXPECT_EQ(s.address, 0u);
    EXPECT_EQ(s.hostName, "manager.farm");
  }
  EXPECT_EQ(std::memcmp(sent[0].packet.bytes, "AACK", 4), 0);
  EXPECT_EQ(PacketValue(sent[0].packet), kAckFrame);
  EXPECT_EQ(std::memcmp(sent[1].packet.bytes, "REGS", 4), 0);
}

TEST_F(SendersTest, UnregisterSendsOnlyWhileTheKeepAliveRuns) {
  server_.pingTimer.state = kWatching;
  EXPECT_EQ(server_.SendUnregister(), 1);
  // The first call switched the keep-alive off, so this one reports success without a packet.
  EXPECT_EQ(server_.SendUnregister(), 1);
  EXPECT_EQ(fake_->SendCalls(), 1);
  EXPECT_EQ(std::memcmp(fake_->SentPackets()[0].packet.bytes, "UNRG", 4), 0);
  EXPECT_EQ(server_.managerTimer.state.load(), kWithdrawn);
  EXPECT_EQ(server_.pingTimer.state.load(), kKeepAliveOff);

  // Even a registered server withdraws without sending when its keep-alive is off.
  server_.managerTimer.state = kRegistered;
  EXPECT_EQ(server_.SendUnregister(), 1);
  EXPECT_EQ(server_.managerTimer.state.load(), kWithdrawn);
  EXPECT_EQ(fake_->SendCalls(), 1);
}

TEST_F(SendersTest, UnregisterReportsAFailedSend) {
  server_.pingTimer.state = kPinging;
  fake_->QueueSendResults({{1, 0}});
  EXPECT_EQ(server_.SendUnregister(), 0);
}

}  // namespace
