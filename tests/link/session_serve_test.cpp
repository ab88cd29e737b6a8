// Manager sessions through the real serve loop: the server's own session
// callback on the communication object's threads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "comm/comm_fixture.h"
#include "comm/socket_comm.h"
#include "server/render_server.h"
#include "support/job_bytes.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

class SessionServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comm_ = new SocketComm;
    ASSERT_TRUE(comm_->Usable());
    ASSERT_NE(comm_->Init(0), 0);
    // The server owns the object from here on; comm_ is a borrowed pointer, valid until the server
    // lets go of it.
    server_.TEST_UseComm(comm_);
    server_.TEST_Link().SetManagerAddress(kLoopback);
    port_ = FreeTcpPort();
    // Serve returns only when it ends, so it gets a thread of its own; the future later tells
    // whether it is still running.
    serving_ = std::async(std::launch::async,
                          [this] { return comm_->Serve(port_, SessionServer::SessionThread, &server_.TEST_Sessions()); });
  }

  void TearDown() override {
    // After a Shutdown the server may hold no object any more, and comm_ must then not be touched.
    // Otherwise Serve has to be stopped first, or the wait below would not end.
    if (server_.TEST_Comm() != nullptr) comm_->StopServer();
    serving_.wait();
    // The server releases its communication object at its end.
  }

  int Count(const std::string& text) const {
    int count = 0;
    for (const std::string& line : capture_.DebugLines()) count += line.find(text) != std::string::npos;
    return count;
  }

  int32_t Connect() {
    // The serve thread may not be listening yet, hence the ten seconds.
    int32_t client = ConnectWithin(port_, 10000);
    if (client == plat::kNoSocket) ADD_FAILURE() << "could not connect";
    return client;
  }

  LogCapture capture_;
  TempDir dir_;
  // Built from dir_, as paths_ is built from this, so the order of these members matters. The
  // directory itself is not created here.
  std::string network_ = dir_.path() + "Network" + std::string(1, plat::kPathSeparator);
  ScopedPaths paths_{network_};
  RenderServer server_;
  SocketComm* comm_ = nullptr;
  uint16_t port_ = 0;
  std::future<int> serving_;
};

TEST_F(SessionServeTest, FinishedSessionsAreJoinedWhileTheServerGoesOnServing) {
  for (int i = 0; i < 30; ++i) {
    int32_t client = Connect();
    SendAll(client, "EXIT");
    EXPECT_TRUE(ClosedByPeer(client, 10.0f));
    plat::SocketClose(client);
  }
  // The serve loop joins ended sessions at least once a second.
  auto start = std::chrono::steady_clock::now();
  while (comm_->SessionsHeld() != 0 && SecondsSince(start) < 10.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(comm_->SessionsHeld(), 0u);
  // A time-out here means that Serve has not returned.
  EXPECT_EQ(serving_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  int32_t client = Connect();
  SendAll(client, "GSCB");
  EXPECT_EQ(ReceiveFor(client, 736, 10.0f).size(), 736u);
  plat::SocketClose(client);
}

TEST_F(SessionServeTest, StopDuringATransferTakesNoJobAndLogsNoError) {
  ScopedNet net;
  std::filesystem::create_directory(network_);
  std::string temp = network_ + "Temp";
  // Far above the five seconds allowed below, so a stop that waited for it would fail the test.
  server_.TEST_Settings().limits.ackTimeout = 30.0f;
  int32_t client = Connect();
  // Only half of the 100000 announced bytes are sent, so the session is left waiting for the rest.
  SendAll(client, JobHeaderBytes("job.scn", 100000) + Pattern(50000));
  auto start = std::chrono::steady_clock::now();
  // A file in Temp shows that the reception has begun. The check for existence comes first because
  // is_empty throws on a missing path.
  while (SecondsSince(start) < 10.0 &&
         (!std::filesystem::exists(temp) || std::filesystem::is_empty(temp))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(std::filesystem::is_empty(temp));
  // The stop does not wait for the transfer's time-out.
  start = std::chrono::steady_clock::now();
  server_.Shutdown();
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_TRUE(ClosedByPeer(client, 5.0f));
  plat::SocketClose(client);
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  EXPECT_EQ(Count("SRV: The server is shutting down: the job from 127.0.0.1 was refused.\n"), 1);
  EXPECT_EQ(Count("KelvoServer error"), 0);
  EXPECT_EQ(Count("Submitting"), 0);
}

}  // namespace
