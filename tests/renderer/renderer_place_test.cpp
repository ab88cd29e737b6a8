// The check at each start for the renderer that jobs will start.
#include "renderer/renderer_place.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "env/log.h"
#include "host/command_line.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(RendererPlace, AStartWarnsOnceOfARendererThatIsMissingOrCannotStart) {
  const bool windows = plat::kPathSeparator == '\\';
  struct Case {
    const char* name;
    // Brings the renderer's path into the state under test. The lambdas capture nothing, which is
    // what lets them convert to this plain function pointer.
    void (*prepare)(const std::string& renderer);
    const char* before;  // the warning before and after the path; null: none
    const char* after;
    // Windows has no execute permission bit for fs::permissions to take away, so that case can
    // only be set up elsewhere.
    bool posixOnly;
  };
  const char* const missing = "Kelvo is not installed: ";
  const char* const notStartable = "Kelvo cannot be started: ";
  const char* const notExecutable = " is not an executable file. No job can start until it is.";
  const Case cases[] = {
      {"missing", [](const std::string&) {}, missing,
       " not found. No job can start until the renderer is there, under that name.", false},
      {"a folder", [](const std::string& renderer) { fs::create_directory(renderer); },
       notStartable, notExecutable, false},
      {"not executable",
       [](const std::string& renderer) {
         WriteFile(renderer, "#!/bin/sh\n");
         // The file exists but lacks the execute bit, so the warning has to be the one about
         // starting, not the one about a missing renderer.
         fs::permissions(renderer, fs::perms::owner_read | fs::perms::owner_write);
       },
       notStartable, notExecutable, true},
      {"installed",
       [](const std::string& renderer) {
         WriteFile(renderer, "#!/bin/sh\n");
         fs::permissions(renderer, fs::perms::owner_all);
       },
       nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    if (c.posixOnly && windows) continue;
    SCOPED_TRACE(c.name);
    TempDir home;
    LogCapture capture;
    ScopedPaths scoped(home.path());
    // The check takes no path of its own; it finds kelvo.exe through this layout, so each case
    // looks only into its own temporary folder.
    std::snprintf(scoped.layout.homeDir, kPathMax, "%s", home.path().c_str());
    const std::string renderer = home.File("kelvo.exe");
    c.prepare(renderer);
    debugLevel = 2;
    consoleMode = 1;
    testing::internal::CaptureStdout();
    // The result is 1 when there was nothing to warn of and 0 when a warning went out.
    int quiet = WarnUnlessRendererInstalled();
    std::string console = testing::internal::GetCapturedStdout();
    std::string log = ReadFile(home.File("Server.log"));
    if (c.before == nullptr) {
      EXPECT_EQ(quiet, 1);
      EXPECT_EQ(console, "");
      EXPECT_EQ(log, "");
      continue;
    }
    std::string expected = c.before + renderer + c.after;
    EXPECT_EQ(quiet, 0);
    // The console must hold exactly this one line, so a repeated warning fails here. The log is
    // searched instead of compared whole, and the count of 1 rules out a repeat there.
    EXPECT_EQ(console, expected + "\n");
    EXPECT_EQ(Count(log, expected), 1u) << log;
  }
}

// At level 4 the console has the event's trace lines already; the debug
// launch starts SRVEXE, not kelvo.exe.
TEST(RendererPlace, NoSecondConsoleLineAtLevel4AndNoWarningForTheDebugLaunch) {
  TempDir home;
  LogCapture capture;
  ScopedPaths scoped(home.path());
  std::snprintf(scoped.layout.homeDir, kPathMax, "%s", home.path().c_str());
  consoleMode = 1;
  debugLevel = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(WarnUnlessRendererInstalled(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Count(ReadFile(home.File("Server.log")), "Kelvo is not installed"), 1u);
  // The two trace lines went to the capture's console sink, while stdout above stayed empty.
  EXPECT_EQ(capture.ConsoleLines().size(), 2u);

  debugLaunch = 1;
  EXPECT_EQ(WarnUnlessRendererInstalled(), 1);
  // The flag is global, so it is put back for the tests that follow. The count below is still 1
  // because the second call added nothing to the log.
  debugLaunch = 0;
  EXPECT_EQ(Count(ReadFile(home.File("Server.log")), "Kelvo is not installed"), 1u);
}

}  // namespace
