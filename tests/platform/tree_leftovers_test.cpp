// What an archive command leaves running ends with it, also a helper that
// tried to leave its tree (setsid on Linux, a breakaway on Windows); the
// renderer's helpers are in the process tree tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "renderer/stand_in_home.h"
#include "support/program.h"
#include "support/temp_dir.h"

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

// A helper that cleared its environment no longer carries the tree's mark;
// while it stays in the command's process group (its Job Object on Windows),
// the end of an abandoned command takes it along all the same.
TEST(TreeLeftovers, AbandonedArchiveCommandTakesAlongAHelperThatClearedItsEnvironment) {
  TempDir dir;
  const std::string lingerer = dir.File("lingerer.exe");
  std::filesystem::copy_file(BuiltProgram("kelvo"), lingerer);
  const std::string pidFile = dir.File("helper.pid");
  // "; :" keeps the shell from becoming the helper: it stays a grandchild.
  const std::string line = plat::kPathSeparator == '\\'
                               ? lingerer + " -linger " + pidFile + " & rem"
                               : "env -i '" + lingerer + "' -linger '" + pidFile + "'; :";
  plat::ProcessRecord helper;
  // Abandoned once the helper has told who it is: its line is whole.
  plat::ShellRun run = plat::RunShellCommandUnless(line.c_str(), [&] {
    std::string text = Exists(pidFile) ? ReadFile(pidFile) : "";
    if (text.empty() || text.back() != '\n') return false;
    uint32_t id = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    helper = plat::OpenProcessRecord(id);
    return true;
  });
  EXPECT_EQ(run.end, plat::ShellEnd::kEnded);
  ASSERT_NE(helper.process, 0u) << "the helper had ended before its command was";
  EXPECT_TRUE(AwaitExit(helper));
  EndProcess(helper);
}

}  // namespace
