// What a started process leaves running ends with it, also a helper that
// tried to leave its tree (setsid on Linux, a breakaway on Windows).
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "renderer/stand_in_home.h"

namespace {

// A watcher of a process that the test does not own.
plat::ProcessRecord Watch(const std::string& pidFile) {
  uint32_t id = WrittenProcessId(pidFile);
  EXPECT_NE(id, 0u) << pidFile;
  plat::ProcessRecord watcher = plat::OpenProcessRecord(id);
  EXPECT_EQ(plat::ProcessStillActive(watcher), 1) << pidFile;
  return watcher;
}

TEST(TreeLeftovers, HelperThatLeftTheRenderersGroupGoesHoweverTheRendererEnds) {
  enum Ending { kKilled, kDies, kCancelled };
  struct Case {
    const char* what;
    const char* script;
    Ending ending;
  };
  const Case cases[] = {
      {"killed", "hang\n", kKilled},
      {"dies", "lifetime-ms=300\n", kDies},
      {"exits on cancel", "", kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInHome home;
    std::string pidFile = home.dir.File("helper.pid");
    plat::ProcessRecord renderer =
        home.Start("start-child=" + pidFile + "\nchild-detached\n" + c.script);
    ASSERT_NE(renderer.process, 0u);
    ASSERT_EQ(home.Receive().tag, "KVRD");
    plat::ProcessRecord helper = Watch(pidFile);
    if (c.ending == kKilled) {
      EXPECT_EQ(plat::KillProcess(renderer), 1);
    } else if (c.ending == kCancelled) {
      ASSERT_TRUE(home.Send("CANC"));
      EXPECT_EQ(home.Receive().tag, "KVDN");
    }
    // The server notices the end by asking whether it still runs.
    EXPECT_TRUE(AwaitExit(renderer));
    EXPECT_TRUE(AwaitExit(helper));
    EndProcess(helper);
    plat::CloseProcess(renderer);
  }
}

TEST(TreeLeftovers, ArchiveCommandThatEndsByItselfTakesWhatItStartedAlong) {
  const char* childLines[] = {"", "child-detached\n"};
  for (const char* childLine : childLines) {
    SCOPED_TRACE(childLine);
    // The stand-in as the command: it starts its helper and goes.
    StandInHome home;
    std::string pidFile = home.dir.File("helper.pid");
    std::string job = home.Job("job.scn", "start-child=" + pidFile + "\n" + childLine +
                                              "exit-at-start\n");
    plat::ShellRun run =
        plat::RunShellCommandUnless(home.CommandLine(job).c_str(), [] { return false; });
    EXPECT_EQ(run.end, plat::ShellEnd::kExited);
    uint32_t helperId = WrittenProcessId(pidFile);
    ASSERT_NE(helperId, 0u);
    plat::ProcessRecord helper = plat::OpenProcessRecord(helperId);
    EXPECT_TRUE(helper.process == 0 || AwaitExit(helper));
    EndProcess(helper);
  }
}

}  // namespace
