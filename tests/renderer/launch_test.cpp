#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/command_line.h"
#include "platform/platform.h"
#include "renderer/renderer_seams.h"
#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/log_capture.h"

namespace {

// What the replaced process start was asked to do.
struct StartRequest {
  std::string commandLine;
  std::string workingDir;
};
std::vector<StartRequest> startRequests;
int startResult = 0;
int RecordingStarter(const char* commandLine, const char* workingDir, plat::ProcessRecord&) {
  startRequests.push_back({commandLine, workingDir});
  return startResult;
}

int sleepsTaken = 0;
void CountingSleep(unsigned) { ++sleepsTaken; }

int userNameCalls = 0;
int userNameResult = 1;
int ScriptedUserName(char* out, unsigned size) {
  ++userNameCalls;
  std::snprintf(out, size, "%s", "render");
  return userNameResult;
}

class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    startRequests.clear();
    startResult = 0;
    sleepsTaken = 0;
    userNameCalls = 0;
    userNameResult = 1;
    server_.rendererTimer.state = kRendererLoading;
  }
  ~LaunchTest() override {
    EndProcess(server_.rendererProcess);
    server_.rendererTimer.state = kRendererIdle;
    debugLaunch = 0;
    plat::SetEnvironmentValue("SRVDBG", nullptr);
    plat::SetEnvironmentValue("SRVEXE", nullptr);
    SetProcessStarter(nullptr);
    SetRendererWaitSleep(nullptr);
    SetUserNameSource(nullptr);
  }

  void SetJob(const std::string& path) {
    std::snprintf(server_.jobFilePath, kPathMax, "%s", path.c_str());
  }

  // The trace lines in order, each once, among everything traced.
  bool TracedInOrder(const std::vector<std::string>& texts) const {
    size_t next = 0;
    for (const std::string& line : capture_.DebugLines()) {
      if (next < texts.size() && line.find(texts[next]) != std::string::npos) ++next;
    }
    return next == texts.size();
  }

  LogCapture capture_;
  StandInHome home_;
  RenderServer server_;
};

TEST_F(LaunchTest, MissingExecutableIsAnErrorWithoutTakingTheLock) {
  std::filesystem::remove(home_.dir.File("kelvo.exe"));
  SetJob(home_.Job("job.scn", ""));
  // Another thread holds the lock all along: the refusal must not wait for it.
  std::atomic<int> held{0}, release{0};
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> guard(server_.lock);
    held = 1;
    while (!release) plat::SleepMs(1);
  });
  while (!held) plat::SleepMs(1);
  EXPECT_EQ(server_.LaunchRenderer(), 0);
  release = 1;
  holder.join();
  EXPECT_TRUE(capture_.Traced(home_.dir.File("kelvo.exe") +
                              " not found.\nCould not start render job."));
  EXPECT_FALSE(capture_.Traced("Launching Kelvo"));
  EXPECT_EQ(server_.rendererProcess.process, 0u);
  EXPECT_EQ(server_.rendererTimer.state.load(), kRendererLoading);
}

TEST_F(LaunchTest, RendererStartsInItsHomeOnTheQuotedJobPath) {
  struct Case {
    const char* job;
    bool portInEnvironment;  // else only the settings file in the home has it
  };
  const Case cases[] = {
      {"job files/scene one.scn", true},
      {"scene.scn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    std::string job = home_.Job(c.job, "render-ms=0\n");
    SetJob(job);
    if (!c.portInEnvironment) {
      plat::SetEnvironmentValue("KELVO_SERVER_PORT", nullptr);
      WriteFile(home_.dir.File("Network") + plat::kPathSeparator + "Server.ini",
                "[Archive]\r\nPort=1\r\n[Network Configuration]\r\nManager=localhost\r\n"
                "Port = " + std::to_string(home_.port) + "\r\n");
    }
    server_.priorityWithUser = 1;
    server_.priorityWithoutUser = 1;
    ASSERT_EQ(server_.LaunchRenderer(), 1);
    EXPECT_TRUE(capture_.Traced("Launching Kelvo:\n     Cmd: " + home_.dir.File("kelvo.exe") +
                                "\n     Arg: -server \"" + job + "\"\n"));
    EXPECT_EQ(home_.Receive().tag, "KVRD");
    EXPECT_EQ(plat::ProcessStillActive(server_.rendererProcess), 1);
    EXPECT_EQ(server_.rendererProcess.thread, 0u);
    EXPECT_EQ(plat::ProcessPriorityIsIdle(server_.rendererProcess), 1);
    EXPECT_EQ(server_.rendererTimer.state.load(), kRendererLoading);
    ASSERT_TRUE(home_.Send("CANC"));
    EXPECT_EQ(home_.Receive().tag, "KVDN");
    EXPECT_TRUE(AwaitExit(server_.rendererProcess));
    EndProcess(server_.rendererProcess);
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", std::to_string(home_.port).c_str());
  }
}

TEST_F(LaunchTest, ProgramThatCannotStartIsAnError) {
  std::filesystem::remove(home_.dir.File("kelvo.exe"));
  WriteFile(home_.dir.File("kelvo.exe"), "not a program\n");
  SetJob(home_.Job("job.scn", ""));
  EXPECT_EQ(server_.LaunchRenderer(), 0);
  EXPECT_TRUE(capture_.Traced(home_.dir.File("kelvo.exe") +
                              " could not be started.\nCould not start render job."));
  EXPECT_EQ(server_.rendererProcess.process, 0u);
}

TEST_F(LaunchTest, CommandLinesOfBothLaunchModes) {
  SetProcessStarter(RecordingStarter);
  std::string job = home_.dir.File("scene one.scn");
  SetJob(job);
  plat::SetEnvironmentValue("SRVDBG", "dbg --attach");
  plat::SetEnvironmentValue("SRVEXE", "C:\\kelvo\\kelvo.exe");

  EXPECT_EQ(server_.LaunchRenderer(), 0);
  debugLaunch = 1;
  // The debug launch does not look for the program.
  std::filesystem::remove(home_.dir.File("kelvo.exe"));
  startResult = 1;
  EXPECT_EQ(server_.LaunchRenderer(), 1);

  ASSERT_EQ(startRequests.size(), 2u);
  EXPECT_EQ(startRequests[0].commandLine,
            "\"" + home_.dir.File("kelvo.exe") + "\" -server \"" + job + "\"");
  EXPECT_EQ(startRequests[1].commandLine,
            "dbg --attach C:\\kelvo\\kelvo.exe -server \"" + job + "\"");
  EXPECT_EQ(startRequests[0].workingDir, home_.dir.path());
  EXPECT_EQ(startRequests[1].workingDir, home_.dir.path());
  EXPECT_TRUE(capture_.Traced(home_.dir.File("kelvo.exe") +
                              " could not be started.\nCould not start render job."));
  EXPECT_TRUE(capture_.Traced("Launching Kelvo:\n     Cmd: dbg --attach C:\\kelvo\\kelvo.exe\n"));
}

TEST_F(LaunchTest, DebugLaunchRefusesWhatIsMissingOrTooLong) {
  SetProcessStarter(RecordingStarter);
  debugLaunch = 1;
  struct Case {
    const char* what;
    int debuggerLength;  // -1: unset
    int programLength;
    int jobLength;
    const char* error;  // null: the launch goes ahead
  };
  // The command line is the three lengths and 12 characters more.
  const Case cases[] = {
      {"no SRVDBG", -1, 5, 10, "SRVDBG is not set.\nCould not start render job."},
      {"no SRVEXE", 5, -1, 10, "SRVEXE is not set.\nCould not start render job."},
      {"empty SRVDBG", 0, 5, 10, "SRVDBG is not set.\nCould not start render job."},
      {"SRVDBG of 260", 260, 5, 10,
       "SRVDBG is longer than 259 characters.\nCould not start render job."},
      {"SRVEXE of 260", 5, 260, 10,
       "SRVEXE is longer than 259 characters.\nCould not start render job."},
      {"values of 259", 259, 1, 10, nullptr},
      {"line of 511", 240, 240, 19, nullptr},
      {"line of 512", 240, 240, 20,
       "The command line of Kelvo is longer than 511 characters.\n"
       "Could not start render job."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    startRequests.clear();
    auto value = [](int length, char fill) {
      return length < 0 ? std::string() : std::string(static_cast<size_t>(length), fill);
    };
    std::string debugger = value(c.debuggerLength, 'd');
    std::string program = value(c.programLength, 'p');
    plat::SetEnvironmentValue("SRVDBG", c.debuggerLength < 0 ? nullptr : debugger.c_str());
    plat::SetEnvironmentValue("SRVEXE", c.programLength < 0 ? nullptr : program.c_str());
    SetJob(value(c.jobLength, 'j'));
    EXPECT_EQ(server_.LaunchRenderer(), 0);
    if (c.error != nullptr) {
      EXPECT_TRUE(capture.Traced(c.error));
      EXPECT_TRUE(startRequests.empty());
    } else {
      ASSERT_EQ(startRequests.size(), 1u);
      EXPECT_EQ(startRequests[0].commandLine,
                debugger + " " + program + " -server \"" + value(c.jobLength, 'j') + "\"");
    }
  }
}

TEST_F(LaunchTest, WithoutARendererNothingWaitsOrChanges) {
  SetRendererWaitSleep(CountingSleep);
  SetUserNameSource(ScriptedUserName);
  server_.priorityWithUser = 1;
  {
    std::lock_guard<std::recursive_mutex> guard(server_.lock);
    server_.WaitRendererDown();
  }
  server_.ApplyPriority();
  EXPECT_EQ(server_.RendererAlive(), 0);
  EXPECT_TRUE(capture_.DebugLines().empty());
  EXPECT_EQ(sleepsTaken, 0);
  EXPECT_EQ(userNameCalls, 0);
}

// Each third sleep of the wait, the renderer is asked to end.
StandInHome* cancelledHome = nullptr;
void CancelOnThirdSleep(unsigned) {
  if (++sleepsTaken == 3) {
    cancelledHome->Send("CANC");
    EXPECT_EQ(cancelledHome->Receive().tag, "KVDN");
  }
  if (sleepsTaken >= 3) plat::SleepMs(10);
}

TEST_F(LaunchTest, RendererThatEndsWhileWaitedForIsNotTerminated) {
  server_.rendererProcess = home_.Start("");
  ASSERT_EQ(home_.Receive().tag, "KVRD");
  cancelledHome = &home_;
  SetRendererWaitSleep(CancelOnThirdSleep);
  {
    std::lock_guard<std::recursive_mutex> guard(server_.lock);
    server_.WaitRendererDown();
  }
  EXPECT_GE(sleepsTaken, 3);
  EXPECT_LT(sleepsTaken, 150);
  EXPECT_TRUE(TracedInOrder(
      {"Waiting for previous Kelvo session to go down...\n", "Kelvo is down...\n"}));
  EXPECT_FALSE(capture_.Traced("Terminating"));
  EXPECT_EQ(server_.rendererProcess.process, 0u);
  EXPECT_EQ(server_.rendererProcess.processId, 0u);
}

TEST_F(LaunchTest, RendererStillRunningAfterTheWaitsIsTerminated) {
  server_.rendererProcess = home_.Start("hang\nlifetime-ms=120000\n");
  ASSERT_EQ(home_.Receive().tag, "KVRD");
  plat::ProcessRecord watcher = plat::OpenProcessRecord(server_.rendererProcess.processId);
  SetRendererWaitSleep(CountingSleep);
  {
    std::lock_guard<std::recursive_mutex> guard(server_.lock);
    server_.WaitRendererDown();
  }
  EXPECT_EQ(sleepsTaken, 150);
  EXPECT_TRUE(TracedInOrder({"Waiting for previous Kelvo session to go down...\n",
                             "Terminating previous Kelvo session by force...\n",
                             "Kelvo is down...\n"}));
  EXPECT_EQ(server_.rendererProcess.process, 0u);
  EXPECT_TRUE(AwaitExit(watcher));
  plat::CloseProcess(watcher);
}

TEST_F(LaunchTest, PriorityFollowsTheWordForTheUserSituation) {
  SetUserNameSource(ScriptedUserName);
  struct Case {
    int userKnown;
    uint32_t withUser, withoutUser;
    int idle;
  };
  const Case cases[] = {
      {1, 1, 0, 1}, {1, 0, 1, 0}, {0, 0, 1, 1}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 7, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.userKnown) + " " + std::to_string(c.withUser) + " " +
                 std::to_string(c.withoutUser));
    userNameResult = c.userKnown;
    server_.priorityWithUser = c.withUser;
    server_.priorityWithoutUser = c.withoutUser;
    server_.rendererProcess = home_.Start("hang\nlifetime-ms=120000\n");
    ASSERT_NE(server_.rendererProcess.process, 0u);
    server_.ApplyPriority();
    EXPECT_EQ(plat::ProcessPriorityIsIdle(server_.rendererProcess), c.idle);
    EndProcess(server_.rendererProcess);
  }
}

TEST_F(LaunchTest, IdlePriorityReachesEveryThreadOfTheRenderer) {
  server_.priorityWithUser = 1;
  server_.priorityWithoutUser = 1;
  server_.rendererProcess = home_.Start("hang\nlifetime-ms=120000\nthreads=3\n");
  ASSERT_EQ(home_.Receive().tag, "KVRD");  // its threads run by then
  if (plat::kPathSeparator == '/') {
    // Linux keeps a priority per thread (a sanitizer may add one of its own).
    std::string tasks = "/proc/" + std::to_string(server_.rendererProcess.processId) + "/task";
    auto threads = std::distance(std::filesystem::directory_iterator(tasks),
                                 std::filesystem::directory_iterator());
    EXPECT_GE(threads, 4);
  }
  server_.ApplyPriority();
  EXPECT_EQ(plat::ProcessPriorityIsIdle(server_.rendererProcess), 1);
}

int refusals = 0;
int RefusingSetter(const plat::ProcessRecord&, bool) {
  ++refusals;
  return 0;
}

TEST_F(LaunchTest, RefusedPriorityChangeIsWarnedAboutOnce) {
  SetPrioritySetter(RefusingSetter);
  refusals = 0;
  server_.rendererProcess = home_.Start("hang\nlifetime-ms=120000\n");
  ASSERT_NE(server_.rendererProcess.process, 0u);
  for (uint32_t word : {1u, 0u, 1u}) {
    server_.priorityWithUser = word;
    server_.priorityWithoutUser = word;
    server_.ApplyPriority();
  }
  SetPrioritySetter(nullptr);
  EXPECT_EQ(refusals, 3);
  std::vector<std::string> lines = capture_.DebugLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("The priority of Kelvo could not be set to idle.") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_FALSE(capture_.Traced("could not be set to normal"));
}

TEST(ProcessSeam, KilledProcessEndsWithTheKilledExitCode) {
  StandInHome home;
  plat::ProcessRecord record = home.Start("hang\nlifetime-ms=120000\n");
  ASSERT_EQ(home.Receive().tag, "KVRD");
  EXPECT_EQ(plat::KillProcess(record), 1);
  EXPECT_TRUE(AwaitExit(record));
  EXPECT_EQ(record.exitCode, plat::kKilledExitCode);
  plat::CloseProcess(record);
  EXPECT_EQ(record.process, 0u);
}

TEST(ProcessSeam, TheCallingProcessIsNeverKilled) {
  plat::ProcessRecord self = plat::CurrentProcessRecord();
  EXPECT_EQ(plat::KillProcess(self), 0);
  EXPECT_EQ(plat::ProcessStillActive(self), 1);
}

TEST(ProcessSeam, EmptyCommandLineStartsNothing) {
  plat::ProcessRecord record;
  EXPECT_EQ(plat::StartProcess("", nullptr, record), 0);
  EXPECT_EQ(record.process, 0u);
}

}  // namespace
