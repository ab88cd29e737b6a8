// A renderer's helpers end with it, however the renderer ends.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "renderer/stand_in_home.h"

namespace {

// A watcher of the renderer's child, which the test does not own.
plat::ProcessRecord WatchChild(const std::string& pidFile) {
  uint32_t id = WrittenProcessId(pidFile);
  EXPECT_NE(id, 0u);
  plat::ProcessRecord child = plat::OpenProcessRecord(id);
  EXPECT_EQ(plat::ProcessStillActive(child), 1);
  return child;
}

// Also a helper that tried to leave the tree (setsid on Linux, a breakaway
// on Windows).
TEST(ProcessTreeTest, ChildGoesWhetherTheRendererIsKilledDiesOrExitsOnCancel) {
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
  const char* childLines[] = {"", "child-detached\n"};
  for (const char* childLine : childLines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + childLine);
      StandInHome home;
      std::string pidFile = home.dir.File("child.pid");
      plat::ProcessRecord renderer =
          home.Start("start-child=" + pidFile + "\n" + childLine + c.script);
      ASSERT_NE(renderer.process, 0u);
      ASSERT_EQ(home.Receive().tag, "KVRD");
      plat::ProcessRecord child = WatchChild(pidFile);
      if (c.ending == kKilled) {
        EXPECT_EQ(plat::KillProcess(renderer), 1);
      } else if (c.ending == kCancelled) {
        ASSERT_TRUE(home.Send("CANC"));
        EXPECT_EQ(home.Receive().tag, "KVDN");
      }
      // The server notices the end by asking whether it still runs.
      EXPECT_TRUE(AwaitExit(renderer));
      EXPECT_TRUE(AwaitExit(child));
      EndProcess(child);
      plat::CloseProcess(renderer);
    }
  }
}

TEST(ProcessTreeTest, RecordedTreeIsEndedAtTheNextStart) {
  StandInHome home;
  std::string pidFile = home.dir.File("child.pid");
  plat::ProcessRecord renderer = home.Start("hang\nstart-child=" + pidFile + "\n");
  ASSERT_NE(renderer.process, 0u);
  ASSERT_EQ(home.Receive().tag, "KVRD");
  plat::ProcessRecord child = WatchChild(pidFile);
  std::string record = home.dir.File("Renderer.run");
  bool recorded = plat::RecordProcessTree(record.c_str(), renderer) == 1;
  if (plat::kPathSeparator == '\\') {
    // The Job Object's kill-on-close does it there; nothing is recorded.
    EXPECT_FALSE(recorded);
  } else {
    ASSERT_TRUE(recorded);
    // A server killed now would leave both; the next one ends them.
    EXPECT_EQ(plat::EndRecordedProcessTree(record.c_str()), 2);
    EXPECT_TRUE(AwaitExit(renderer));
    EXPECT_TRUE(AwaitExit(child));
    EXPECT_FALSE(plat::PathExists(record.c_str()));
    // Without a record there is nothing to end.
    EXPECT_EQ(plat::EndRecordedProcessTree(record.c_str()), 0);
  }
  EndProcess(renderer);
  EndProcess(child);
}

}  // namespace
