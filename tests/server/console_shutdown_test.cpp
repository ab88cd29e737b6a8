// Ctrl+C while the real library is busy: datagrams keep arriving and a
// connection is open. The sanitizer builds run this to show that the library
// is released once and no thread touches it, or the server, afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net.h"
#include "host/console.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/seams.h"
#include "support/until.h"

namespace {


TEST(ConsoleShutdown, CtrlCWhileDatagramsFlowAndAConnectionIsOpen) {
  ASSERT_EQ(plat::NetStartup(), 1);
  TempDir dir;
  ScopedPaths scoped(dir.path());
  LogCapture capture;
  uint16_t port = plat::FreeServerPort();
  ServerIni().Port(port).WriteTo(dir.File("Server.ini"));

  RenderServer* server = new RenderServer(PromptStart(ServerSystem::Real()));
  ASSERT_EQ(server->Initialise(), 1);
  SetConsoleServer(server);
  std::atomic<int> runResult{-1};
  std::thread host([&] {
    runResult = server->Run();
    SetConsoleServer(nullptr);
    delete server;
  });
  while (!capture.Traced("Starting TCP Server")) std::this_thread::yield();

  std::atomic<bool> flowing{true};
  std::thread sender([&] {
    int32_t socket = plat::UdpOpen(0);
    Packet ping;
    BuildPacket(ping, "PING", nullptr, 0, 0);
    while (flowing) {
      plat::DatagramSend(socket, ping.bytes, kPacketSize, 0x7F000001, port);
      std::this_thread::yield();
    }
    plat::SocketClose(socket);
  });
  // "Starting TCP Server" comes just before the listener is up.
  int32_t connection = plat::kNoSocket;
  for (int attempt = 0; attempt < 500 && connection == plat::kNoSocket; ++attempt) {
    connection = plat::TcpConnect(0x7F000001, port);
    if (connection == plat::kNoSocket) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(connection, plat::kNoSocket);
  while (!capture.Traced("Packet \"PING\"")) std::this_thread::yield();

  std::thread control([] { EXPECT_EQ(ConsoleControlHandler(0), 0); });
  control.join();
  host.join();
  flowing = false;
  sender.join();
  plat::SocketClose(connection);

  EXPECT_EQ(runResult.load(), 1);
  std::vector<std::string> lines = capture.DebugLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SRV: Server canceled. Shutting down...\n"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SRV: Closing UDP Server\n"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SRV: Server Shutdown Completed\n"), 2);
  plat::NetCleanup();
}

// A lookup of the manager that the test holds until it lets it go.
struct HeldLookup {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};
HeldLookup* heldLookup = nullptr;

// Runs on the thread that is inside Initialise. It reports its arrival, then sleeps with the lock
// given up until released is set; the condition is tested first, so a release that came early is
// not missed.
void HoldTheLookup() {
  std::unique_lock<std::mutex> guard(heldLookup->lock);
  heldLookup->entered = true;
  heldLookup->changed.notify_all();
  heldLookup->changed.wait(guard, [] { return heldLookup->released; });
}

TEST(ConsoleShutdown, CtrlCWhileTheManagersNameIsLookedUp) {
  TempDir dir;
  ScopedPaths scoped(dir.path());
  LogCapture capture;
  ServerIni().Manager("slow.farm").Port(1700).WriteTo(dir.File("Server.ini"));
  HeldLookup held;
  heldLookup = &held;
  std::atomic<int> destroyed{0};
  FakeComm* fake = InstallFakeComm();
  fake->whileResolving = HoldTheLookup;
  fake->destroyed = &destroyed;

  RenderServer* server = new RenderServer(FakeCommSystem());
  SetConsoleServer(server);
  std::atomic<int> initialised{-1}, ran{-1};
  std::thread host([&] {
    initialised = server->Initialise();
    ran = server->Run();
  });
  {
    std::unique_lock<std::mutex> guard(held.lock);
    held.changed.wait(guard, [&] { return held.entered; });
  }
  // The stop must neither wait for the lookup nor take the object from under it.
  EXPECT_EQ(ConsoleControlHandler(0), 0);
  EXPECT_EQ(destroyed.load(), 0);
  {
    std::lock_guard<std::mutex> guard(held.lock);
    held.released = true;
  }
  held.changed.notify_all();
  host.join();
  SetConsoleServer(nullptr);

  EXPECT_EQ(initialised.load(), 0);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(server->StartFailureCause(), StartFailure::kNone);
  EXPECT_EQ(server->TEST_Comm(), nullptr);
  EXPECT_EQ(destroyed.load(), 1);
  delete server;
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(capture.Traced("Closing UDP Server"));
  RemoveFakeComm();
  heldLookup = nullptr;
}

}  // namespace
