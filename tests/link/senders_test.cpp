/*
 * Checks what the link's send functions return, how many sends they make and where their packets
 * are addressed, using a fake communication object whose send results can be scripted. The server
 * owns the fake, so a test that replaces it has to delete the old one and must not use the old
 * pointer again.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/process.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/server_fixture.h"

namespace {

class SendersTest : public ::testing::Test {
 protected:
  SendersTest() {
    server_.TEST_Settings().managerPort = 1708;
    server_.TEST_Link().TEST_EditEndpoint([](ConnectionInfo& e) {
      std::snprintf(e.hostName, sizeof e.hostName, "%s", "manager.farm");
    });
  }

  LogCapture capture_;
  FakeCommServer node_;
  // This reference and the pointer below reach into node_, so they have to be declared after it.
  RenderServer& server_ = node_.server;
  FakeComm* fake_ = node_.fake;  // owned by the server
};

TEST_F(SendersTest, ShortSendsAreRetriedThreeTimesInAll) {
  struct Case {
    std::vector<FakeComm::SendResult> script;
    int result;
    int calls;
  };
  // A send result is an error code and the number of bytes sent. Only 144 bytes in a single send
  // count as success: 100, 0 and 143 are not added up, and the third short send is the last. An
  // error ends the tries at once, on the first send or a later one.
  const Case cases[] = {
      {{}, 1, 1},
      {{{0, 100}, {0, 144}}, 1, 2},
      {{{0, 100}, {0, 0}, {0, 143}}, 0, 3},
      {{{1, 0}}, 0, 1},
      {{{0, 50}, {-1, 0}}, 0, 2},
  };
  for (const Case& c : cases) {
    FakeComm* fake = new FakeComm();
    TCPcomm* old = server_.TEST_UseComm(fake);
    delete old;
    fake->QueueSendResults(c.script);
    EXPECT_EQ(server_.TEST_Link().TEST_SendPing(), c.result);
    EXPECT_EQ(fake->SendCalls(), c.calls);
  }
  // Until here the fixture's pointer still names the first fake, which the loop deleted.
  fake_ = static_cast<FakeComm*>(server_.TEST_Comm());
}

TEST_F(SendersTest, NoCommunicationObjectSendsNothing) {
  delete server_.TEST_UseComm(nullptr);
  EXPECT_EQ(server_.TEST_Link().SendAck(kAckPing), 0);
  EXPECT_EQ(server_.Renderer().CancelAndRemoveJobFiles(), 0);
}

TEST_F(SendersTest, ManagerPacketsGoToTheManagerWhoeverSentLast) {
  // As a receive from another host leaves the link.
  std::snprintf(server_.TEST_Settings().managerName, sizeof server_.TEST_Settings().managerName, "%s", "manager.farm");
  server_.TEST_Link().TEST_EditEndpoint([](ConnectionInfo& e) {
    std::snprintf(e.hostName, sizeof e.hostName, "%s", "192.0.2.9");
    e.address = kStrangerAddress;
    e.remotePort = 5555;
  });
  EXPECT_EQ(server_.TEST_Link().SendAck(kAckFrame), 1);
  EXPECT_EQ(server_.TEST_Link().TEST_SendRegister(), 1);
  std::vector<FakeComm::Sent> sent = fake_->SentPackets();
  ASSERT_EQ(sent.size(), 2u);
  for (const FakeComm::Sent& s : sent) {
    // Nothing of the endpoint set above may show, neither its port 5555 nor its address or name.
    EXPECT_EQ(s.remotePort, 1708);
    EXPECT_EQ(s.address, 0u);
    EXPECT_EQ(s.hostName, "manager.farm");
  }
  EXPECT_EQ(std::memcmp(sent[0].packet.bytes, "AACK", 4), 0);
  EXPECT_EQ(PacketValue(sent[0].packet), kAckFrame);
  EXPECT_EQ(std::memcmp(sent[1].packet.bytes, "REGS", 4), 0);
}

TEST_F(SendersTest, UnregisterSendsOnlyWhileTheKeepAliveRuns) {
  server_.TEST_Link().TEST_KeepAliveTimer().state = kWatching;
  EXPECT_EQ(server_.TEST_Link().SendUnregister(), 1);
  // The first call switched the keep-alive off, so this one sends nothing and still returns 1.
  EXPECT_EQ(server_.TEST_Link().SendUnregister(), 1);
  EXPECT_EQ(fake_->SendCalls(), 1);
  EXPECT_EQ(std::memcmp(fake_->SentPackets()[0].packet.bytes, "UNRG", 4), 0);
  EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kWithdrawn);
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kKeepAliveOff);

  // With the keep-alive off, a registration is still marked withdrawn, without a packet.
  server_.TEST_Link().TEST_RegistrationTimer().state = kRegistered;
  EXPECT_EQ(server_.TEST_Link().SendUnregister(), 1);
  EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kWithdrawn);
  EXPECT_EQ(fake_->SendCalls(), 1);
}

TEST_F(SendersTest, UnregisterReportsAFailedSend) {
  server_.TEST_Link().TEST_KeepAliveTimer().state = kPinging;
  // One scripted error is enough, since errors are not retried.
  fake_->QueueSendResults({{1, 0}});
  EXPECT_EQ(server_.TEST_Link().SendUnregister(), 0);
}

}  // namespace
