// A real communication object on loopback, with the complaints it reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "platform/net.h"

constexpr uint32_t kLoopback = 0x7f000001;

struct Complaint {
  int type;
  std::string text;
};

class CommTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Complaints since SetUp.
  static std::vector<Complaint> Complaints();
  // True when a complaint of this type contains the text.
  static bool Complained(int type, const std::string& text);

  std::unique_ptr<TCPcomm> comm;
};

// Seconds since start, for bounds that prove a call does not hang.
double SecondsSince(std::chrono::steady_clock::time_point start);

// A TCP port that was free a moment ago.
uint16_t FreeTcpPort();

// A connection to a server on loopback that may not listen yet: retried
// until the time is up. kNoSocket when it never listened.
int32_t ConnectWithin(uint16_t port, int milliseconds);

// Every byte of data onto a connected socket.
void SendAll(int32_t socket, const std::string& data);
// The same for raw bytes; false when the socket takes no more.
bool SendBytes(int32_t socket, const void* data, int length);

// True when the peer closes the connection within seconds, with no data first.
bool ClosedByPeer(int32_t socket, float seconds);

// Up to length bytes that arrive within seconds; shorter on close or time-out.
std::string ReceiveFor(int32_t socket, int length, float seconds);

// Keeps the socket layer up for the test's own sockets while the code under
// test releases its communication object (on Windows the last release would
// end Winsock for the whole process).
class ScopedNet {
 public:
  ScopedNet() : started_(plat::NetStartup() != 0) {}
  ~ScopedNet() {
    if (started_) plat::NetCleanup();
  }
  ScopedNet(const ScopedNet&) = delete;
  ScopedNet& operator=(const ScopedNet&) = delete;

 private:
  bool started_;
};
