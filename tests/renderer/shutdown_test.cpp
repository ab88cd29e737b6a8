// A stop of the real server leaves nothing running: the renderer, whatever
// it is doing, goes with everything it started, and waits that a stop could
// sit in end at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "comm/comm.h"
#include "env/job_paths.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/log_capture.h"
#include "support/server_fixture.h"
#include "support/until.h"

namespace {

// Grace for the renderer, its end by force, and a loaded machine's slack.
constexpr uint32_t kStopBoundMs = 8000;
constexpr int kStartDelayMs = 60000;

// A machine up for weeks: whatever the real uptime, a time-out that counts
// from an unset start runs out at once.
uint32_t LongUptimeClock() { return plat::TickCount() + 0x80000000u; }

int LongDelay() { return kStartDelayMs; }

ServerSystem LongUptimeSystem(int (*delay)()) {
  ServerSystem system = ServerSystem::Real();
  system.startDelay = delay;
  system.clock = LongUptimeClock;
  system.renderer.now = LongUptimeClock;
  return system;
}


// True once no process has this id any more; one that is left is ended, so
// that a failing test leaves nothing behind either.
bool Gone(uint32_t id) {
  plat::ProcessRecord watcher = plat::OpenProcessRecord(id);
  bool gone = watcher.process == 0 || AwaitExit(watcher);
  EndProcess(watcher);
  return gone;
}

// The real server on a free port, its renderers reporting to it, with the
// manager's datagrams going to the home's socket, where nobody answers.
class RunningServer {
 public:
  RunningServer(StandInHome& home, int (*delay)())
      : home_(home), port_(plat::FreeServerPort()), server(LongUptimeSystem(delay)) {
    ServerIni()
        .Port(port_)
        .ManagerPort(home.port)
        .WriteTo(std::string(home.scoped.layout.networkDir) + "Server.ini");
    EXPECT_EQ(server.Initialise(), 1);
    host_ = std::thread([this] { server.Run(); });
    while (!capture_.Traced("Starting TCP Server")) plat::SleepMs(1);
  }
  ~RunningServer() {
    Stop();
  }

  // How long the stop took, in milliseconds.
  uint32_t Stop() {
    uint32_t start = plat::TickCount();
    server.Shutdown();
    if (host_.joinable()) host_.join();
    return plat::TickCount() - start;
  }

  // A job arrives for the renderer, as a session hands it over.
  void Launch(const std::string& jobPath, bool reportsToServer) {
    uint32_t job = 0;
    ASSERT_TRUE(server.Renderer().AdoptJob(JobHeader{}, jobPath.c_str(), &job));
    // A renderer that reports elsewhere stays Loading in the server's eyes.
    plat::SetEnvironmentValue("KELVO_SERVER_PORT",
                              std::to_string(reportsToServer ? port_ : home_.port).c_str());
    ASSERT_EQ(server.Renderer().Launch(), 1);
    if (!reportsToServer) {
      // The server's registration attempts come in there too.
      Received got;
      do {
        got = home_.Receive();
      } while (got.tag == "REGS");
      ASSERT_EQ(got.tag, "KVRD");
      return;
    }
    for (int i = 0; i < 20000 && server.Renderer().Observe().state != kRendererReady; ++i) {
      plat::SleepMs(1);
    }
    ASSERT_EQ(server.Renderer().Observe().state, kRendererReady);
  }

  bool Traced(const char* text) const { return capture_.Traced(text); }

 private:
  StandInHome& home_;
  LogCapture capture_;
  uint16_t port_;

 public:
  RenderServer server;

 private:
  std::thread host_;
};

TEST(ShutdownTest, RendererAndItsChildEndWithTheServerWhateverTheRendererDoes) {
  struct Case {
    const char* what;
    const char* script;
    bool reportsToServer;  // else it is still Loading when the stop comes
    bool goesDownOnCancel;
  };
  const Case cases[] = {
      {"renderer goes down on the cancel", "", true, true},
      {"renderer hangs", "hang\n", true, false},
      {"renderer ignores the cancel", "ignore-cancel\n", true, false},
      {"renderer still loading", "hang\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInHome home;
    RunningServer running(home, NoStartDelay);
    std::string pidFile = home.dir.File("child.pid");
    std::string job = home.Job(std::string("Network") + plat::kPathSeparator + "job.scn",
                               "start-child=" + pidFile + "\n" + c.script);
    char archive[kPathMax];
    ASSERT_EQ(MakeArchivePath(job.c_str(), archive), 1);
    WriteFile(archive, "archive");
    running.Launch(job, c.reportsToServer);
    uint32_t renderer = running.server.Renderer().Observe().processId;
    uint32_t child = WrittenProcessId(pidFile);
    ASSERT_NE(child, 0u);

    EXPECT_LT(running.Stop(), kStopBoundMs);
    EXPECT_TRUE(Gone(renderer));
    EXPECT_TRUE(Gone(child));
    EXPECT_FALSE(plat::PathExists(job.c_str()));
    EXPECT_FALSE(plat::PathExists(archive));
    // The cancel reached the renderer: it went down by itself.
    EXPECT_EQ(running.Traced("From Kelvo: Going Down"), c.goesDownOnCancel);
    EXPECT_EQ(running.Traced("ending it by force"), !c.goesDownOnCancel);
    EXPECT_FALSE(running.Traced("Kelvo went down abnormaly"));
    // Nothing starts once the stop has begun.
    EXPECT_EQ(running.server.Renderer().Launch(), 0);
  }
}

TEST(ShutdownTest, StartEndsTheRendererTreeThatAKilledServerLeftBehind) {
  StandInHome home;
  std::string pidFile = home.dir.File("child.pid");
  plat::ProcessRecord renderer = home.Start("hang\nstart-child=" + pidFile + "\n");
  ASSERT_EQ(home.Receive().tag, "KVRD");
  uint32_t child = WrittenProcessId(pidFile);
  ASSERT_NE(child, 0u);
  std::string record = std::string(home.scoped.layout.networkDir) + "Renderer.run";
  if (!plat::RecordProcessTree(record.c_str(), renderer)) {
    // Windows: the Job Object's kill-on-close does it, there is no record.
    EndProcess(renderer);
    EXPECT_TRUE(Gone(child));
    GTEST_SKIP();
  }
  {
    RunningServer running(home, NoStartDelay);
    EXPECT_TRUE(AwaitExit(renderer));
    EXPECT_TRUE(Gone(child));
    EXPECT_TRUE(running.Traced("Ended 2 processes of a Kelvo left running by an earlier server."));
  }
  EXPECT_FALSE(plat::PathExists(record.c_str()));
  EndProcess(renderer);
}

TEST(ShutdownTest, StopIsPromptDuringTheStartDelayAndARunningArchiveCommand) {
  StandInHome home;
  RunningServer running(home, LongDelay);
  // What a session's unpacking runs; it would sleep for minutes.
  std::string pidFile = home.dir.File("command.pid");
  std::string command = "\"" + home.dir.File("kelvo.exe") + "\" -linger \"" + pidFile + "\"";
  int commandResult = 0;
  std::thread session([&] { commandResult = plat::RunShellCommand(command.c_str()); });
  uint32_t sleeper = WrittenProcessId(pidFile);
  ASSERT_NE(sleeper, 0u);

  EXPECT_LT(running.Stop(), kStopBoundMs);
  session.join();
  EXPECT_EQ(commandResult, -1);
  EXPECT_TRUE(Gone(sleeper));
  // Refused from then on, until a new server of the process allows them.
  EXPECT_EQ(plat::RunShellCommand(command.c_str()), -1);
  plat::AllowShellCommands();
}

}  // namespace
