// What an archive command leaves running ends with it, also a helper that
// tried to leave its tree (setsid on Linux, a breakaway on Windows); the
// renderer's helpers are in the process tree tests.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "renderer/stand_in_home.h"

namespace {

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
