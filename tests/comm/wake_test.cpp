// The wake signals of the communication layer answer only to their own raise.
// Where a signal is a loopback socket (Windows), any local program can send
// to its port; that must neither wake a wait nor leave it spinning.
#include <gtest/gtest.h>

#include <chrono>

#include "comm/comm_fixture.h"
#include "platform/net.h"

namespace {

class WakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::NetStartup(), 1);
    ASSERT_EQ(plat::WakeOpen(wake_), 1);
    watched_ = plat::UdpOpen(0);
    ASSERT_NE(watched_, plat::kNoSocket);
  }
  void TearDown() override {
    plat::SocketClose(watched_);
    plat::WakeClose(wake_);
    plat::NetCleanup();
  }

  // Datagrams from another socket to the signal's port, if it has one.
  void PokeFromAStranger() {
    uint16_t port = plat::LocalPort(wake_.readEnd);
    if (port == 0) return;  // a pipe: no one else can reach it
    int32_t stranger = plat::UdpOpen(0);
    ASSERT_NE(stranger, plat::kNoSocket);
    for (int i = 0; i < 3; ++i) {
      plat::DatagramSend(stranger, "x", 1, kLoopback, port);
    }
    plat::SocketClose(stranger);
  }

  plat::WakeSignal wake_;
  int32_t watched_ = plat::kNoSocket;
};

TEST_F(WakeTest, OnlyItsOwnRaiseWakesAWait) {
  PokeFromAStranger();
  // Twice: a poke that was only skipped once would wake the second wait.
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plat::WaitReadable(watched_, &wake_, 300), plat::kWaitTimeout);
    EXPECT_GE(SecondsSince(start), 0.25);
  }
  plat::WakeRaise(wake_);
  // Raised stays raised, for every wait that follows.
  EXPECT_EQ(plat::WaitReadable(watched_, &wake_, 2000), plat::kWaitWoken);
  EXPECT_EQ(plat::WaitWritable(watched_, &wake_, 2000), plat::kWaitWoken);
}

TEST_F(WakeTest, APokedSignalStillLetsTheSocketBeRead) {
  PokeFromAStranger();
  uint16_t port = plat::LocalPort(watched_);
  int32_t peer = plat::UdpOpen(0);
  ASSERT_NE(peer, plat::kNoSocket);
  ASSERT_EQ(plat::DatagramSend(peer, "data", 4, kLoopback, port), 4);
  EXPECT_EQ(plat::WaitReadable(watched_, &wake_, 2000), plat::kWaitReady);
  plat::SocketClose(peer);
}

}  // namespace
