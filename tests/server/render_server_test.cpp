#include "server/render_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/command_line.h"
#include "platform/process.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"
#include "support/until.h"

namespace {


class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.File("Server.ini"),
              "[Network Configuration]\nManager=manager.farm\nPort=1700\n");
    fake_ = InstallFakeComm();
  }
  void TearDown() override { RemoveFakeComm(); }

  std::vector<std::string> Traces() const { return capture_.DebugLines(); }

  TempDir dir_;
  LogCapture capture_;
  // Must stay below dir_: members are built in the order of declaration, and this one reads the
  // folder's path.
  ScopedPaths paths_{dir_.path()};
  FakeComm* fake_ = nullptr;  // owned by the server once created
};

TEST_F(ServerTest, ConstructionSetsEveryInitialValue) {
  RenderServer server(FakeCommSystem());
  EXPECT_EQ(server.TEST_Comm(), nullptr);
  EXPECT_STREQ(server.TEST_Settings().managerName, "localhost");
  EXPECT_EQ(server.TEST_Link().ManagerAddress(), 0u);
  EXPECT_STREQ(server.TEST_Settings().archiveCommand, "pkunzip");
  EXPECT_STREQ(server.TEST_Settings().archiveOptions, "-o");
  char jobPath[kPathMax];
  server.Renderer().CopyJob(nullptr, jobPath);
  EXPECT_STREQ(jobPath, "");
  EXPECT_EQ(server.TEST_Settings().port, 1700);
  EXPECT_EQ(server.TEST_Settings().managerPort, 1708);
  EXPECT_EQ(server.TEST_Settings().limits.ackRetries, 6);
  EXPECT_EQ(server.TEST_Settings().limits.ackTimeout, 20.0f);
  EXPECT_EQ(server.TEST_Settings().limits.renderTimeout, 14400u);
  EXPECT_EQ(server.TEST_Settings().limits.loadTimeout, 300u);
  RendererSnapshot renderer = server.Renderer().Observe();
  EXPECT_EQ(renderer.frame, -1);
  EXPECT_EQ(renderer.assigned, -2);
  EXPECT_EQ(renderer.state, kRendererIdle);
  EXPECT_EQ(server.TEST_Link().TEST_RegistrationTimer().state.load(), kUnregistered);
  EXPECT_EQ(server.TEST_Link().TEST_KeepAliveTimer().state.load(), kKeepAliveOff);
  EXPECT_EQ(server.TEST_Link().TEST_KeepAliveTimer().seconds.load(), 30.0f);
  EXPECT_EQ(server.TEST_Link().TEST_RegistrationTimer().retries.load(), 1);
  {
    EXPECT_EQ(server.TEST_Link().TEST_Endpoint().socket, -1);
    EXPECT_EQ(server.TEST_Link().TEST_Endpoint().udpSocket, -1);
  }
  EXPECT_EQ(renderer.rendererPort, 0u);
  EXPECT_EQ(renderer.rendererAddress, 0u);
  EXPECT_EQ(renderer.processId, 0u);
}

TEST_F(ServerTest, FreshObjectOnlyLogsItsShutdown) {
  { RenderServer server(FakeCommSystem()); }
  EXPECT_EQ(Traces(), (std::vector<std::string>{"SRV: Server Shutdown\n",
                                                "SRV: Server Shutdown Completed\n"}));
}

TEST_F(ServerTest, InitialiseResolvesTheManagerOnce) {
  fake_->resolvedAddress = 0x0A01A8C0;  // 192.168.1.10 in network order
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  EXPECT_EQ(server.TEST_Link().ManagerAddress(), 0xC0A8010Au);
  EXPECT_EQ(server.TEST_Comm(), fake_);
  EXPECT_EQ(fake_->options, 1u);
  EXPECT_NE(fake_->errorHandler, nullptr);
  EXPECT_EQ(server.Initialise(), 0);
  EXPECT_EQ(server.TEST_Comm(), fake_);
  std::vector<std::string> calls = fake_->Calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"RegisterErrorHandler", "Init",
                                             "GetHostAddress manager.farm"}));
}

// A mistyped key or value shows as the default the server fell back to.
TEST_F(ServerTest, InitialiseLogsOneLineOfWhatTheServerWillUse) {
  std::snprintf(paths_.layout.homeDir, kPathMax, "%s", dir_.path().c_str());
  const std::string jobs = dir_.path() + "Temp" + plat::kPathSeparator;
  struct Case {
    const char* name;
    const char* settings;
    int resolve;
    bool debugLaunch;
    std::string line;
  };
  const Case cases[] = {
      {"as written", "[Network Configuration]\nManager=manager.farm\nPort=1801\n"
                     "Manager Port=1802\n[Debug]\nLevel=3\n", 0, false,
       "Starting with the manager manager.farm (10.1.2.3) at port 1802, own port 1801, debug "
       "level 3, jobs in " + jobs + ", renderer " + dir_.path() + "kelvo.exe."},
      {"mistyped", "[Network Configuration]\nManger=manager.farm\nPort=abc\n[Debug]\nLevel=2\n",
       0, false,
       "Starting with the manager localhost (10.1.2.3) at port 1708, own port 1700, debug level "
       "2, jobs in " + jobs + ", renderer " + dir_.path() + "kelvo.exe."},
      {"unresolved", "[Network Configuration]\nManager=nowhere\n[Debug]\nLevel=2\n", 1, false,
       "Starting with the manager nowhere (not resolved) at port 1708, own port 1700, debug "
       "level 2, jobs in " + jobs + ", renderer " + dir_.path() + "kelvo.exe."},
      {"debug launch", "[Debug]\nLevel=2\n", 0, true,
       "Starting with the manager localhost (10.1.2.3) at port 1708, own port 1700, debug level "
       "2, jobs in " + jobs + ", renderer SRVDBG dbg.exe with SRVEXE (not set)."},
  };
  plat::SetEnvironmentValue("SRVDBG", "dbg.exe");
  plat::SetEnvironmentValue("SRVEXE", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_.File("Server.ini"), c.settings);
    FakeComm* fake = fake_ != nullptr ? fake_ : InstallFakeComm();
    fake_ = nullptr;
    fake->resolveResult = c.resolve;
    fake->resolvedAddress = 0x0302010A;  // 10.1.2.3 in network order
    debugLaunch = c.debugLaunch ? 1 : 0;
    size_t from = Traces().size();
    {
      RenderServer server(FakeCommSystem());
      server.Initialise();
    }
    debugLaunch = 0;
    std::vector<std::string> traces = Traces();
    std::vector<std::string> told;
    for (size_t i = from; i < traces.size(); ++i) {
      if (traces[i].find("Starting with") != std::string::npos) told.push_back(traces[i]);
    }
    EXPECT_EQ(told, std::vector<std::string>{"SRV: " + c.line + "\n"});
  }
  plat::SetEnvironmentValue("SRVDBG", nullptr);
}

TEST_F(ServerTest, InitialiseFailures) {
  struct Case {
    int init;
    int resolve;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}}) {
    FakeComm* fake = fake_ != nullptr ? fake_ : InstallFakeComm();
    fake_ = nullptr;
    fake->initResult = c.init;
    fake->resolveResult = c.resolve;
    {
      RenderServer server(FakeCommSystem());
      EXPECT_EQ(server.Initialise(), 0);
      EXPECT_EQ(server.TEST_Link().ManagerAddress(), 0u);
      EXPECT_EQ(server.TEST_Comm(), fake);
      std::vector<std::string> calls = fake->Calls();
      EXPECT_EQ(calls.size(), c.init ? 3u : 2u);
      server.Shutdown();
      EXPECT_EQ(server.TEST_Comm(), nullptr);
    }
  }
}

TEST_F(ServerTest, ShutdownAfterAnUnresolvedManagerReleasesWithoutUnregister) {
  fake_->resolveResult = 1;
  RenderServer server(FakeCommSystem());
  EXPECT_EQ(server.Initialise(), 0);
  server.Shutdown();
  EXPECT_EQ(server.TEST_Comm(), nullptr);
  std::vector<std::string> traces = Traces();
  std::vector<std::string> expected = {
      "SRV: Server Shutdown\n", "SRV: Closing UDP Server\n", "SRV: Closing TCP Server\n",
      "SRV: Server Shutdown Completed\n"};
  EXPECT_EQ(std::vector<std::string>(traces.end() - 4, traces.end()), expected);
}

TEST_F(ServerTest, RunServesUntilShutdown) {
  RenderServer server(FakeCommSystem());
  server.TEST_Settings().port = 1777;
  ASSERT_EQ(server.Initialise(), 1);
  server.TEST_Settings().port = 1777;
  int runResult = -1;
  std::thread host([&] { runResult = server.Run(); });
  while (!capture_.Traced("Starting TCP Server")) std::this_thread::yield();
  server.TEST_Link().TEST_KeepAliveTimer().state = kWatching;
  server.ShutdownOnControl(0);
  host.join();
  EXPECT_EQ(runResult, 1);
  EXPECT_EQ(server.TEST_Comm(), nullptr);
  EXPECT_TRUE(capture_.Traced("KelvoServer warning:"));
  EXPECT_TRUE(capture_.Traced("Server canceled. Shutting down..."));
  EXPECT_TRUE(capture_.Traced("Entering UDP Thread"));
  EXPECT_TRUE(capture_.Traced("Exiting UDP Thread"));
  EXPECT_EQ(server.TEST_Link().TEST_Endpoint().localPort, 1777);
}

// What a start had left of an earlier job when it opened its endpoint.
std::string earlierJobFile;
// Starts as true so that the test fails if the hook never runs. Atomic because the hook runs
// during Run, on another thread than the check.
std::atomic<bool> earlierJobLeft{true};
void NoteEarlierJob() { earlierJobLeft = Exists(earlierJobFile); }

TEST_F(ServerTest, EarlierJobsAreSweptBeforeTheManagerCanHearOfTheServer) {
  std::filesystem::create_directory(dir_.File("Temp"));
  earlierJobFile = dir_.File("Temp") + plat::kPathSeparator + "old.scn";
  WriteFile(earlierJobFile, "old job");
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  fake_->beforeUdpServer = NoteEarlierJob;
  std::thread host([&] { server.Run(); });
  while (!capture_.Traced("Starting TCP Server")) std::this_thread::yield();
  server.Shutdown();
  host.join();
  EXPECT_FALSE(earlierJobLeft.load());
}

// A start held where it opens its endpoint, until the test lets it go on.
std::atomic<bool> startHeld{false};
std::atomic<bool> startGoesOn{false};
void HoldTheStart() {
  startHeld = true;
  while (!startGoesOn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ServerTest, ShutdownDuringTheStartWaitsForItAndASecondRunStartsNothing) {
  startHeld = false;
  startGoesOn = false;
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  fake_->beforeUdpServer = HoldTheStart;
  std::atomic<int> ran{-1};
  std::thread host([&] { ran = server.Run(); });
  Until([] { return startHeld.load(); });
  std::atomic<bool> shutDown{false};
  std::thread control([&] {
    server.Shutdown();
    shutDown = true;
  });
  // Neither call waits on the start's lock; the shutdown waits for the start.
  EXPECT_EQ(server.Run(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(shutDown.load());
  EXPECT_NE(server.TEST_Comm(), nullptr);
  startGoesOn = true;
  control.join();
  host.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(server.TEST_Comm(), nullptr);
  EXPECT_TRUE(capture_.Traced("Starting TCP Server"));
}

TEST_F(ServerTest, RunFailsWhenTheEndpointCannotBeBound) {
  fake_->createResult = 1;
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  EXPECT_EQ(server.Run(), 0);
  std::vector<std::string> traces = Traces();
  EXPECT_EQ(traces.back(), "SRV: Starting UDP Server\n");
}

TEST_F(ServerTest, RunAfterShutdownStartsNothing) {
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  server.Shutdown();
  EXPECT_EQ(server.Run(), 0);
}

TEST_F(ServerTest, ConsoleEventsOtherThanBreakShutDownWithoutWarning) {
  for (uint32_t ctrlType : {2u, 5u, 6u}) {
    LogCapture capture;
    RenderServer server(FakeCommSystem());
    server.ShutdownOnControl(ctrlType);
    EXPECT_FALSE(capture.Traced("Server canceled")) << ctrlType;
    EXPECT_TRUE(capture.Traced("Server Shutdown Completed")) << ctrlType;
  }
}

TEST_F(ServerTest, TwoShutdownsAtOnceReleaseTheLibraryOnce) {
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  std::thread host([&] { server.Run(); });
  while (!capture_.Traced("Starting TCP Server")) std::this_thread::yield();
  std::thread control([&] { server.Shutdown(); });
  server.Shutdown();
  control.join();
  host.join();
  EXPECT_EQ(server.TEST_Comm(), nullptr);
  std::vector<std::string> traces = Traces();
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "SRV: Closing UDP Server\n"), 1);
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "SRV: Server Shutdown Completed\n"), 2);
}

TEST_F(ServerTest, DatagramsAreLoggedAndShortOnesDropped) {
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  FakeComm* fake = fake_;
  Packet ping;
  BuildPacket(ping, "PING", nullptr, 0, 0);
  fake->QueueDatagram(std::vector<uint8_t>(100, 'P'), 0x7F000001);
  fake->QueueDatagram(std::vector<uint8_t>(ping.bytes, ping.bytes + kPacketSize),
                      0x7F000001);
  std::thread host([&] { server.Run(); });
  while (!capture_.Traced("Packet \"PING\"")) std::this_thread::yield();
  server.Shutdown();
  host.join();
  std::vector<std::string> traces = Traces();
  EXPECT_EQ(std::count(traces.begin(), traces.end(),
                       "SRV: Packet \"PING\" from 127.0.0.1 (127.0.0.1)\n"),
            1);
  for (const std::string& line : traces) {
    EXPECT_EQ(line.find("PPPP"), std::string::npos);
  }
}

TEST_F(ServerTest, OnlyTheManagersWellFormedPacketsRestartTheKeepAlive) {
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  FakeComm* fake = fake_;
  auto bytes = [](const char* tag, bool damaged) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, 0);
    if (damaged) packet.bytes[20] = 1;
    return std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize);
  };
  const uint32_t manager = 0x7F000001, stranger = 0x0A000009;
  fake->QueueDatagram(bytes("PING", false), stranger);
  fake->QueueDatagram(bytes("PING", true), manager);
  fake->QueueDatagram(bytes("KVUP", false), manager);
  fake->QueueDatagram(bytes("DOWN", false), manager);
  std::thread host([&] { server.Run(); });
  auto packetsLogged = [&] {
    std::vector<std::string> traces = Traces();
    return std::count_if(traces.begin(), traces.end(), [](const std::string& line) {
      return line.rfind("SRV: Packet ", 0) == 0;
    });
  };
  while (packetsLogged() < 4) std::this_thread::yield();
  EXPECT_EQ(server.TEST_Link().TEST_KeepAliveTimer().state.load(), kKeepAliveOff);
  fake->QueueDatagram(bytes("XxXx", false), manager);
  while (server.TEST_Link().TEST_KeepAliveTimer().state.load() != kWatching) std::this_thread::yield();
  server.Shutdown();
  host.join();
  EXPECT_TRUE(capture_.Traced("Packet \"PING\" from 10.0.0.9 (10.0.0.9)"));
}

TEST(CommErrorHandlerTest, LibraryTypesMapOntoEventTypes) {
  struct Case {
    int type;
    const char* header;
  };
  const Case cases[] = {{0, "SRV: KelvoServer error:\n"},
                        {1, "SRV: KelvoServer warning:\n"},
                        {2, "SRV: KelvoServer Info:\n"},
                        {3, "SRV: KelvoServer Info:\n"}};
  for (const Case& c : cases) {
    LogCapture capture;
    debugLevel = 1;
    // The percent signs have to come out unchanged, which shows that the library's text is logged
    // as data and not used as a format.
    CommErrorHandler(c.type, "port 100% taken %s");
    std::vector<std::string> lines = capture.DebugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.header);
    EXPECT_EQ(lines[1], "SRV: port 100% taken %s\n");
  }
  LogCapture capture;
  // Types outside 0 to 3 log nothing at all, not even a header. The new capture keeps the lines of
  // the table out of this check.
  CommErrorHandler(4, "ignored");
  CommErrorHandler(-1, "ignored");
  EXPECT_TRUE(capture.DebugLines().empty());
}

TEST_F(ServerTest, AFailedStartNamesItsCause) {
  struct Case {
    const char* name;
    bool settings;
    int init, resolve, create;
    StartFailure cause;
  };
  const Case cases[] = {
      {"settings missing", false, 1, 0, 0, StartFailure::kSettingsMissing},
      {"library fails", true, 0, 0, 0, StartFailure::kCommFailed},
      {"manager unresolved", true, 1, 1, 0, StartFailure::kManagerUnresolved},
      {"port taken", true, 1, 0, 1, StartFailure::kPortTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start that fails before the library is created leaves it pending.
    RemoveFakeComm();
    FakeComm* fake = InstallFakeComm();
    fake_ = nullptr;
    fake->initResult = c.init;
    fake->resolveResult = c.resolve;
    fake->createResult = c.create;
    if (!c.settings) std::remove(dir_.File("Server.ini").c_str());
    RenderServer server(FakeCommSystem());
    int started = server.Initialise() && server.Run();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(server.StartFailureCause(), c.cause);
  }
  // A stop before the start is no failure.
  RemoveFakeComm();
  InstallFakeComm();
  RenderServer server(FakeCommSystem());
  ASSERT_EQ(server.Initialise(), 1);
  EXPECT_EQ(server.StartFailureCause(), StartFailure::kNone);
  server.Shutdown();
  EXPECT_EQ(server.Run(), 0);
  EXPECT_EQ(server.StartFailureCause(), StartFailure::kNone);
}

}  // namespace
