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
#include "renderer/renderer_supervisor.h"
#include "renderer/stand_in_home.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"

namespace {

// What the replaced process start was asked to do.
struct StartRequest {
  std::string commandLine;
  std::string workingDir;
};
// Requests in the order they were made, so a test can compare several launches by index.
std::vector<StartRequest> startRequests;
// With 0 the start counts as failed, yet the request has already been recorded.
int startResult = 0;
// Leaves the process record untouched, so no process stands behind it even when it returns 1. Both
// strings must be non-null, because std::string is built from them.
int RecordingStarter(const char* commandLine, const char* workingDir, plat::ProcessRecord&) {
  startRequests.push_back({commandLine, workingDir});
  return startResult;
}

int sleepsTaken = 0;
// Returns at once, so a wait of 150 sleeps costs no time and can be counted exactly.
void CountingSleep(unsigned) { ++sleepsTaken; }

int userNameCalls = 0;
int userNameResult = 1;
// Writes the same name whatever the result, so the result alone tells the supervisor whether the
// user is known.
int ScriptedUserName(char* out, unsigned size) {
  ++userNameCalls;
  std::snprintf(out, size, "%s", "render");
  return userNameResult;
}

// The supervisor's system, each part replaceable by a test.
int (*startWith)(const char*, const char*, plat::ProcessRecord&) = plat::StartProcess;
void (*sleepWith)(unsigned) = plat::SleepMs;
int (*userNameWith)(char*, unsigned) = plat::CurrentUserName;
int (*priorityWith)(const plat::ProcessRecord&, bool) = plat::SetProcessPriority;
// The pointer is read at each call, so changing startWith takes effect on a supervisor that
// already exists. The three forwarders below work the same way.
int Start(const char* line, const char* dir, plat::ProcessRecord& record) {
  return startWith(line, dir, record);
}
void Sleep(unsigned ms) { sleepWith(ms); }
int UserName(char* out, unsigned size) { return userNameWith(out, size); }
int Priority(const plat::ProcessRecord& record, bool idle) { return priorityWith(record, idle); }

// The next start gives this process.
plat::ProcessRecord given;
// Ignores the command line and hands over a process that is already running, which the supervisor
// then treats as the one it started.
int StartGiven(const char*, const char*, plat::ProcessRecord& record) {
  record = given;
  return 1;
}

class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    startRequests.clear();
    startResult = 0;
    sleepsTaken = 0;
    userNameCalls = 0;
    userNameResult = 1;
  }
  ~LaunchTest() override {
    // Must come before the pointers and variables are put back: it still works on the renderer
    // this test left behind.
    EndRenderer();
    debugLaunch = 0;
    plat::SetEnvironmentValue("SRVDBG", nullptr);
    plat::SetEnvironmentValue("SRVEXE", nullptr);
    startWith = plat::StartProcess;
    sleepWith = plat::SleepMs;
    userNameWith = plat::CurrentUserName;
    priorityWith = plat::SetProcessPriority;
  }

  // A job on hand at this path, loading.
  void SetJob(const std::string& path) {
    uint32_t job = 0;
    ASSERT_TRUE(renderer_.AdoptJob(JobHeader{}, path.c_str(), &job));
  }
  // The renderer of the job is this process.
  void LaunchGiven(const plat::ProcessRecord& process) {
    SetJob(home_.Job("job.scn", ""));
    given = process;
    startWith = StartGiven;
    ASSERT_EQ(renderer_.Launch(), 1);
    // The real starter is back from here on. A test that launches again and wants another one has
    // to set startWith anew.
    startWith = plat::StartProcess;
  }
  // The renderer as the test sees it: a record that watches it.
  plat::ProcessRecord Watcher() {
    // Opened from the process id as a record apart from the supervisor's, so it can still be asked
    // about the process after a Reset. The caller closes it.
    return plat::OpenProcessRecord(renderer_.Observe().processId);
  }
  // Ends the process first and then resets the supervisor with a sleep that does nothing, so
  // cleanup does not spend real time waiting. The test's own sleep is put back afterwards.
  void EndRenderer() {
    plat::ProcessRecord watcher = Watcher();
    EndProcess(watcher);
    void (*sleep)(unsigned) = sleepWith;
    sleepWith = [](unsigned) {};
    renderer_.Reset();
    sleepWith = sleep;
  }

  // The trace lines in order, each once, among everything traced.
  bool TracedInOrder(const std::vector<std::string>& texts) const {
    // Counts the texts matched so far. For texts A, B the lines A, x, B take it to 1, 1, 2 and
    // pass, while B, A stop at 1 and fail.
    size_t next = 0;
    for (const std::string& line : capture_.DebugLines()) {
      // The bound is tested first, so texts is not read past its end once all are found. One line
      // can match only one text.
      if (next < texts.size() && line.find(texts[next]) != std::string::npos) ++next;
    }
    return next == texts.size();
  }

  LogCapture capture_;
  StandInHome home_;
  FakePeers peers_;
  RendererLimits limits_;
  metrics::Registry registry_;
  RendererSupervisor renderer_{peers_, limits_, registry_, {plat::TickCount, Sleep, Start, UserName, Priority, OwnersUnknown}};
};

// Atomic because two threads use them: waiting tells the test that the other launch has reached
// its sleep, released lets that sleep return.
std::atomic<int> waiting{0}, released{0};
void SleepUntilReleased(unsigned) {
  waiting = 1;
  while (!released) plat::SleepMs(1);
}

TEST_F(LaunchTest, MissingExecutableIsAnErrorWhileAnotherLaunchWaits) {
  SetJob(home_.Job("job.scn", ""));
  // Another launch waits all along for the renderer before: the refusal
  // must not wait for it.
  LaunchGiven(plat::CurrentProcessRecord());
  waiting = 0;
  released = 0;
  sleepWith = SleepUntilReleased;
  // LaunchGiven put the real starter back, so it is replaced again before the second thread can
  // launch.
  startWith = StartGiven;
  std::thread other([&] { renderer_.Launch(); });
  while (!waiting) plat::SleepMs(1);
  // Removed only after the other launch has reached its wait, so that launch got there with the
  // program still in place.
  std::filesystem::remove(home_.dir.File("kelvo.exe"));
  uint32_t launched = renderer_.Observe().processId;
  // The checks up to the join are EXPECTs: an ASSERT would return and destroy a thread still
  // joinable, which ends the whole program.
  EXPECT_EQ(renderer_.Launch(), 0);
  EXPECT_TRUE(capture_.Traced(home_.dir.File("kelvo.exe") +
                              " not found.\nCould not start render job."));
  // The refused launch must leave the renderer before it, and its state, as they were.
  EXPECT_EQ(renderer_.Observe().processId, launched);
  EXPECT_EQ(renderer_.Observe().state, kRendererLoading);
  // Has to precede the join, since the other thread loops in its sleep until this is set.
  released = 1;
  other.join();
  given = plat::ProcessRecord{};
}

// Runs the real program end to end, once with spaces in the job path and once with the port found
// only in the settings file.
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
      // The Port=1 in another section and the spaces around the equals sign check that the right
      // section is read and blanks are accepted.
      WriteFile(home_.dir.File("Network") + plat::kPathSeparator + "Server.ini",
                "[Archive]\r\nPort=1\r\n[Network Configuration]\r\nManager=localhost\r\n"
                "Port = " + std::to_string(home_.port) + "\r\n");
    }
    // Sent before there is a renderer: the word has to be kept and applied at the launch, as the
    // idle check below shows.
    renderer_.OnPriority(1, 1);
    ASSERT_EQ(renderer_.Launch(), 1);
    EXPECT_TRUE(capture_.Traced("Launching Kelvo:\n     Cmd: " + home_.dir.File("kelvo.exe") +
                                "\n     Arg: -server \"" + job + "\"\n"));
    // The message arriving here shows that the program found the home's port, from the environment
    // or from the file.
    EXPECT_EQ(home_.Receive().tag, "KVRD");
    plat::ProcessRecord watcher = Watcher();
    EXPECT_EQ(plat::ProcessStillActive(watcher), 1);
    EXPECT_EQ(plat::ProcessPriorityIsIdle(watcher), 1);
    EXPECT_EQ(renderer_.Observe().state, kRendererLoading);
    ASSERT_TRUE(home_.Send("CANC"));
    EXPECT_EQ(home_.Receive().tag, "KVDN");
    EXPECT_TRUE(AwaitExit(watcher));
    plat::CloseProcess(watcher);
    EXPECT_FALSE(renderer_.Alive());
    EndRenderer();
    // Puts back the port that the second case took out of the environment.
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", std::to_string(home_.port).c_str());
  }
}

// The file exists, so the launch gets past the check for a missing program and fails at the real
// start, with a different message.
TEST_F(LaunchTest, ProgramThatCannotStartIsAnError) {
  std::filesystem::remove(home_.dir.File("kelvo.exe"));
  WriteFile(home_.dir.File("kelvo.exe"), "not a program\n");
  SetJob(home_.Job("job.scn", ""));
  EXPECT_EQ(renderer_.Launch(), 0);
  EXPECT_TRUE(capture_.Traced(home_.dir.File("kelvo.exe") +
                              " could not be started.\nCould not start render job."));
  EXPECT_EQ(renderer_.Observe().processId, 0u);
}

TEST_F(LaunchTest, CommandLinesOfBothLaunchModes) {
  startWith = RecordingStarter;
  std::string job = home_.dir.File("scene one.scn");
  SetJob(job);
  plat::SetEnvironmentValue("SRVDBG", "dbg --attach");
  plat::SetEnvironmentValue("SRVEXE", "C:\\kelvo\\kelvo.exe");

  // Both variables are already set, yet the normal launch must ignore them; request 0 below names
  // only the program in the home.
  EXPECT_EQ(renderer_.Launch(), 0);
  debugLaunch = 1;
  // The debug launch does not look for the program.
  std::filesystem::remove(home_.dir.File("kelvo.exe"));
  startResult = 1;
  EXPECT_EQ(renderer_.Launch(), 1);

  ASSERT_EQ(startRequests.size(), 2u);
  EXPECT_EQ(startRequests[0].commandLine,
            "\"" + home_.dir.File("kelvo.exe") + "\" -server \"" + job + "\"");
  // The debugger text goes in as it stands, with its own argument and without quotes; only the job
  // path is quoted.
  EXPECT_EQ(startRequests[1].commandLine,
            "dbg --attach C:\\kelvo\\kelvo.exe -server \"" + job + "\"");
  EXPECT_EQ(startRequests[0].workingDir, home_.dir.path());
  EXPECT_EQ(startRequests[1].workingDir, home_.dir.path());
  EXPECT_TRUE(capture_.Traced(home_.dir.File("kelvo.exe") +
                              " could not be started.\nCould not start render job."));
  EXPECT_TRUE(capture_.Traced("Launching Kelvo:\n     Cmd: dbg --attach C:\\kelvo\\kelvo.exe\n"));
}

TEST_F(LaunchTest, DebugLaunchRefusesWhatIsMissingOrTooLong) {
  startWith = RecordingStarter;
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
    // A new capture for each case, since several cases expect the same text and an earlier trace
    // must not satisfy a later one.
    LogCapture capture;
    startRequests.clear();
    auto value = [](int length, char fill) {
      return length < 0 ? std::string() : std::string(static_cast<size_t>(length), fill);
    };
    std::string debugger = value(c.debuggerLength, 'd');
    std::string program = value(c.programLength, 'p');
    // A length of -1 removes the variable and 0 sets it to an empty value; both must give the same
    // error.
    plat::SetEnvironmentValue("SRVDBG", c.debuggerLength < 0 ? nullptr : debugger.c_str());
    plat::SetEnvironmentValue("SRVEXE", c.programLength < 0 ? nullptr : program.c_str());
    SetJob(value(c.jobLength, 'j'));
    // Also 0 for the lines that fit, because startResult stays 0. What tells the cases apart is
    // whether a start was requested.
    EXPECT_EQ(renderer_.Launch(), 0);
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
  sleepWith = CountingSleep;
  userNameWith = ScriptedUserName;
  renderer_.Reset();
  renderer_.OnPriority(1, 0);
  EXPECT_FALSE(renderer_.Alive());
  // Compares the whole list, so it also shows that Reset traced nothing.
  EXPECT_EQ(capture_.DebugLines(),
            std::vector<std::string>{"SRV: Priority and Schedule received\n"});
  EXPECT_EQ(sleepsTaken, 0);
  EXPECT_EQ(userNameCalls, 0);
}

// Each third sleep of the wait, the renderer is asked to end.
StandInHome* cancelledHome = nullptr;
// The first two sleeps return at once, the third sends the cancel, and from then on each takes 10
// ms to give the process time to exit. Up to sleep 150 that is 148 sleeps, about 1.5 seconds.
void CancelOnThirdSleep(unsigned) {
  if (++sleepsTaken == 3) {
    cancelledHome->Send("CANC");
    EXPECT_EQ(cancelledHome->Receive().tag, "KVDN");
  }
  if (sleepsTaken >= 3) plat::SleepMs(10);
}

TEST_F(LaunchTest, RendererThatEndsWhileWaitedForIsNotTerminated) {
  LaunchGiven(home_.Start(""));
  // Takes the first message off, so that the next one CancelOnThirdSleep receives is the answer to
  // its cancel.
  ASSERT_EQ(home_.Receive().tag, "KVRD");
  cancelledHome = &home_;
  sleepWith = CancelOnThirdSleep;
  renderer_.Reset();
  EXPECT_GE(sleepsTaken, 3);
  // 150 is the full wait, as the next test shows; fewer means the supervisor noticed the exit and
  // stopped waiting.
  EXPECT_LT(sleepsTaken, 150);
  EXPECT_TRUE(TracedInOrder(
      {"Waiting for previous Kelvo session to go down...\n", "Kelvo is down...\n"}));
  EXPECT_FALSE(capture_.Traced("Terminating"));
  EXPECT_EQ(renderer_.Observe().processId, 0u);
}

TEST_F(LaunchTest, RendererStillRunningAfterTheWaitsIsTerminated) {
  LaunchGiven(home_.Start("hang\nlifetime-ms=120000\n"));
  ASSERT_EQ(home_.Receive().tag, "KVRD");
  // Opened before the Reset, after which Observe gives process id 0 and the process could no
  // longer be found through it.
  plat::ProcessRecord watcher = Watcher();
  sleepWith = CountingSleep;
  renderer_.Reset();
  EXPECT_EQ(sleepsTaken, 150);
  EXPECT_TRUE(TracedInOrder({"Waiting for previous Kelvo session to go down...\n",
                             "Terminating previous Kelvo session by force...\n",
                             "Kelvo is down...\n"}));
  EXPECT_EQ(renderer_.Observe().processId, 0u);
  EXPECT_TRUE(AwaitExit(watcher));
  plat::CloseProcess(watcher);
}

TEST_F(LaunchTest, PriorityFollowsTheWordForTheUserSituation) {
  userNameWith = ScriptedUserName;
  struct Case {
    int userKnown;
    uint32_t withUser, withoutUser;
    int idle;
  };
  // Columns: name lookup result, word with a user, word without, expected idle. In {0, 0, 1, 1}
  // the lookup fails, so the second word, 1, decides and gives idle. The 7 shows that a word other
  // than 1 can mean idle too.
  const Case cases[] = {
      {1, 1, 0, 1}, {1, 0, 1, 0}, {0, 0, 1, 1}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 7, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.userKnown) + " " + std::to_string(c.withUser) + " " +
                 std::to_string(c.withoutUser));
    userNameResult = c.userKnown;
    LaunchGiven(home_.Start("hang\nlifetime-ms=120000\n"));
    // A failed ASSERT inside LaunchGiven would not stop this test; this one does.
    ASSERT_NE(renderer_.Observe().processId, 0u);
    renderer_.OnPriority(c.withUser, c.withoutUser);
    plat::ProcessRecord watcher = Watcher();
    EXPECT_EQ(plat::ProcessPriorityIsIdle(watcher), c.idle);
    plat::CloseProcess(watcher);
    EndRenderer();
  }
}

TEST_F(LaunchTest, IdlePriorityReachesEveryThreadOfTheRenderer) {
  LaunchGiven(home_.Start("hang\nlifetime-ms=120000\nthreads=3\n"));
  ASSERT_EQ(home_.Receive().tag, "KVRD");  // its threads run by then
  if (plat::kPathSeparator == '/') {
    // Linux keeps a priority per thread (a sanitizer may add one of its own).
    std::string tasks = "/proc/" + std::to_string(renderer_.Observe().processId) + "/task";
    auto threads = std::distance(std::filesystem::directory_iterator(tasks),
                                 std::filesystem::directory_iterator());
    // The three threads asked for and the main one.
    EXPECT_GE(threads, 4);
  }
  // The threads are running already, so they cannot simply inherit the new priority at creation;
  // the change has to reach each of them.
  renderer_.OnPriority(1, 1);
  plat::ProcessRecord watcher = Watcher();
  EXPECT_EQ(plat::ProcessPriorityIsIdle(watcher), 1);
  plat::CloseProcess(watcher);
}

int refusals = 0;
int RefusingSetter(const plat::ProcessRecord&, bool) {
  ++refusals;
  return 0;
}
// Reports success without changing anything.
int AllowingSetter(const plat::ProcessRecord&, bool) { return 1; }

TEST_F(LaunchTest, RefusedPriorityChangeIsWarnedAboutOnce) {
  // The launch meets no refusal, so the single warning is still unspent when the refusals begin.
  priorityWith = AllowingSetter;
  LaunchGiven(home_.Start("hang\nlifetime-ms=120000\n"));
  ASSERT_NE(renderer_.Observe().processId, 0u);
  priorityWith = RefusingSetter;
  refusals = 0;
  // Asks for idle, normal, idle, with the same word for both user situations so the user name does
  // not matter. Each is tried, but only the first refusal is traced.
  for (uint32_t word : {1u, 0u, 1u}) renderer_.OnPriority(word, word);
  priorityWith = plat::SetProcessPriority;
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

// Uses the platform calls without a supervisor. Closing the record must also clear its process
// field.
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

// The launch tests can pass this very process off as the renderer, so a forced end must be refused
// rather than stop the test program.
TEST(ProcessSeam, TheCallingProcessIsNeverKilled) {
  plat::ProcessRecord self = plat::CurrentProcessRecord();
  EXPECT_EQ(plat::KillProcess(self), 0);
  EXPECT_EQ(plat::ProcessStillActive(self), 1);
}

// The start must fail and leave the record empty, so nothing is left to close.
TEST(ProcessSeam, EmptyCommandLineStartsNothing) {
  plat::ProcessRecord record;
  EXPECT_EQ(plat::StartProcess("", nullptr, record), 0);
  EXPECT_EQ(record.process, 0u);
}

}  // namespace
