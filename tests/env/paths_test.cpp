/*
 * Runs SettleLayout on temporary homes and checks the directories it settles on, what it creates
 * and what it logs. It derives the home from the module path, then the network directory below it,
 * then Servers and Jobs below that. A directory that can't be had is replaced by its parent, so a
 * failure higher up changes where the children go. Smaller tests cover the path helpers on their
 * own.
 */
#include "env/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

const char S = plat::kPathSeparator;

// The trailing separator is part of a directory here, so that a file name can be appended as it
// is.
std::string Dir(const std::string& base, const std::string& name) {
  return base + name + S;
}

class LayoutTest : public ::testing::Test {
 protected:
  void Settle(const std::string& home) {
    // home must end with a separator, because SettleLayout takes the home back out of this path.
    std::snprintf(layout_.modulePath, kPathMax, "%ssrv.exe", home.c_str());
    SettleLayout(layout_);
  }
  ScopedPaths scoped_;
  // A reference into scoped_, which therefore has to be declared first.
  ServerPaths& layout_ = scoped_.layout;

  TempDir dir_;
  LogCapture capture_;
};

TEST(HomeDirectory, KeepsEverythingUpToTheLastSeparator) {
  const bool windows = S == '\\';
  struct Case {
    std::string module, home;
  };
  const Case cases[] = {
      {std::string("C:") + S + "Render" + S + "srv.exe",
       std::string("C:") + S + "Render" + S},
      {std::string("C:") + S + "srv.exe", std::string("C:") + S},
      {std::string(1, S) + "srv", std::string(1, S)},
      // A drive's colon ends the directory part on Windows only; on Linux a
      // colon is an ordinary character of a name.
      {"C:srv.exe", windows ? "C:" : ""},
      {std::string(1, S) + "farm" + S + "srv:1",
       std::string(1, S) + "farm" + S + (windows ? "srv:" : "")},
  };
  for (const Case& c : cases) {
    char home[kPathMax];
    HomeDirectoryOf(c.module.c_str(), home);
    EXPECT_EQ(home, c.home) << c.module;
  }
}

TEST_F(LayoutTest, FirstStartCreatesAndLogsTheThreeDirectories) {
  Settle(dir_.path());
  std::string network = Dir(dir_.path(), "Network");
  EXPECT_EQ(layout_.homeDir, dir_.path());
  EXPECT_EQ(layout_.networkDir, network);
  EXPECT_EQ(layout_.serversDir, Dir(network, "Servers"));
  EXPECT_EQ(layout_.jobsDir, Dir(network, "Jobs"));
  EXPECT_TRUE(IsDirectory(layout_.serversDir));
  EXPECT_TRUE(IsDirectory(layout_.jobsDir));
  EXPECT_FALSE(Exists(dir_.File("NetworkServer.log")));
  std::string log = ReadFile(network + "Server.log");
  log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
  // The first line was logged before the network directory existed, yet it stands in the log
  // inside it, ahead of the lines for the children.
  EXPECT_EQ(log,
            "1997/03/05 09:07:03 Network\tDirectory not found.\tUsing\tDefaults.\n"
            "1997/03/05 09:07:03 Creating Servers Directory.\n"
            "1997/03/05 09:07:03 Creating Jobs Directory.\n");
  EXPECT_TRUE(capture_.Traced("KelvoServer warning:"));
}

TEST_F(LayoutTest, LaterStartCreatesAndLogsNothing) {
  Settle(dir_.path());
  std::string log = ReadFile(dir_.File("Network") + S + "Server.log");
  // Starts empty and takes the trace from here on, so the lines of the first start don't count.
  LogCapture quiet;
  Settle(dir_.path());
  EXPECT_TRUE(quiet.DebugLines().empty());
  EXPECT_EQ(ReadFile(dir_.File("Network") + S + "Server.log"), log);
}

TEST_F(LayoutTest, PlainFileNamedNetworkCountsAsPresent) {
  // The name exists, so the warning about a missing directory stays out. Servers and Jobs can't be
  // made below a file, and both fall back to the network directory.
  WriteFile(dir_.File("Network"), "not a directory");
  Settle(dir_.path());
  std::string network = Dir(dir_.path(), "Network");
  EXPECT_EQ(layout_.networkDir, network);
  EXPECT_EQ(layout_.serversDir, network);
  EXPECT_EQ(layout_.jobsDir, network);
  EXPECT_FALSE(capture_.Traced("Network\tDirectory not found"));
  EXPECT_TRUE(capture_.Traced("Could not\tcreate " + network + "Servers."));
  EXPECT_TRUE(capture_.Traced("Could not\tcreate " + network + "Jobs."));
}

TEST_F(LayoutTest, UncreatableNetworkFallsBackToHome) {
  // A home below a plain file: nothing can be created there.
  WriteFile(dir_.File("file"), "x");
  std::string home = Dir(dir_.path(), "file");
  Settle(home);
  EXPECT_EQ(layout_.networkDir, home);
  EXPECT_EQ(layout_.serversDir, home);
  EXPECT_EQ(layout_.jobsDir, home);
  EXPECT_TRUE(capture_.Traced("Network\tDirectory not found.\tUsing\tDefaults."));
  EXPECT_TRUE(capture_.Traced("Error creating Network Directory."));
}

TEST_F(LayoutTest, NetworkFallbackPutsJobsInHome) {
  // A home of 253 characters leaves room for Jobs but not for Network or
  // Servers, so Jobs shows where the children go after the fallback.
  std::string home = dir_.path();
  // The name fills up to 252 characters and Dir adds the separator: 253. "Jobs" with its separator
  // makes 258, within the 259 that fit, while "Network" or "Servers" makes 261. The temporary path
  // itself must be shorter than 252, or the subtraction wraps.
  std::string longHome = Dir(home, std::string(252 - home.size(), 'p'));
  ASSERT_EQ(longHome.size(), 253u);
  ASSERT_TRUE(std::filesystem::create_directory(longHome));
  Settle(longHome);
  EXPECT_EQ(layout_.networkDir, longHome);
  EXPECT_EQ(layout_.serversDir, longHome);
  EXPECT_EQ(layout_.jobsDir, Dir(longHome, "Jobs"));
  EXPECT_TRUE(IsDirectory(layout_.jobsDir));
  EXPECT_TRUE(capture_.Traced("Error creating Network Directory."));
}

TEST(ModuleFileNameTest, APathThatDoesNotFitWithItsTerminatorFails) {
  char full[kPathMax];
  ASSERT_EQ(plat::ModuleFileName(full, kPathMax), 1);
  unsigned length = static_cast<unsigned>(std::strlen(full));
  char out[kPathMax];
  EXPECT_EQ(plat::ModuleFileName(out, length + 1), 1);
  EXPECT_STREQ(out, full);
  // A size equal to the length leaves no room for the terminator, so the call reports failure
  // where a cut path would otherwise pass for a good one.
  EXPECT_EQ(plat::ModuleFileName(out, length), 0);
  EXPECT_EQ(plat::ModuleFileName(out, length - 1), 0);
}

TEST(RendererPath, AppendsTheExecutableName) {
  char out[kPathMax];
  std::string dir = std::string("C:") + S + "Render" + S;
  EXPECT_EQ(std::string(RendererExecutablePath(dir.c_str(), out)),
            dir + "kelvo.exe");
  EXPECT_EQ(out, dir + "kelvo.exe");
}

}  // namespace
