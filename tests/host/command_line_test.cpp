/*
 * Checks how the command line picks an action and which exit code and text come back. The four
 * host actions are replaced by recorders that append their names to one shared string. SetUp
 * clears that string and installs the recorders; a test then calls OptionExitCode or ServerMain
 * and compares the string, the returned code and, where it matters, the captured output. Some
 * recorders return values held in globals, so a test sets those before the call. The last tests
 * leave the recorders aside and check the text made for system errors and the platform id.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// One comparison of this string checks which actions ran, how often and in what order:
// "dispatcher;console;" is the dispatcher followed by the fallback to the console.
std::string calls;

int consoleResult = 0;
int FakeConsole() {
  calls += "console;";
  return consoleResult;
}
// Returns 1 where FakeRemove returns 0, so the expected exit codes also show that an action's own
// result is passed on.
int FakeInstall() {
  calls += "install;";
  return 1;
}
int FakeRemove() {
  calls += "remove;";
  return 0;
}
// SetUp leaves this and dispatcherResult alone, so a test that reaches the dispatcher sets both
// itself.
uint32_t dispatcherError = 0;
int dispatcherResult = 0;
int FakeDispatcher(uint32_t& error) {
  calls += "dispatcher;";
  error = dispatcherError;
  return dispatcherResult;
}

class OptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    debugLaunch = 0;
    consoleResult = 0;
    // OptionExitCode gets no argv, so the name that the usage text prints has to be put here
    // first.
    std::snprintf(programName, sizeof programName, "%s", "srv");
    SetHostActions(HostActions{FakeConsole, FakeInstall, FakeRemove,
                               FakeDispatcher});
  }
  void TearDown() override {
    // The actions and debugLaunch outlive the fixture; both go back for the tests that follow in
    // the same process.
    SetHostActions(DefaultHostActions());
    debugLaunch = 0;
  }
  LogCapture capture_;
};

struct OptionCase {
  const char* argument;
  int exitCode;
  const char* calls;
  bool usage;
};

// After a single mark one letter decides, so -ix and /inst both install, and case counts: -I is
// refused with -1 and the usage text. Options with two dashes must match whole, so --versions
// fails.
TEST_F(OptionTest, OnlyTheCharacterAfterTheMarkCounts) {
  const OptionCase cases[] = {
      {"-?", 0, "", true},          {"/?", 0, "", true},
      {"-d", 0, "console;", false}, {"/debug", 0, "console;", false},
      {"-m", 0, "console;", false}, {"-i", 1, "install;", false},
      {"-install", 1, "install;", false}, {"/inst", 1, "install;", false},
      {"-ix", 1, "install;", false}, {"-remove", 0, "remove;", false},
      {"-I", -1, "", true},         {"-Install", -1, "", true},
      {"-D", -1, "", true},         {"--", -1, "", true},
      {"-", -1, "", true},          {"/", -1, "", true},
      {"--version", 0, "", false},  {"--versions", -1, "", true},
      {"-version", -1, "", true},   {"--Version", -1, "", true},
      {"--check-all", -1, "", true},
  };
  for (const OptionCase& c : cases) {
    calls.clear();
    testing::internal::CaptureStdout();
    int code = OptionExitCode(c.argument);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.exitCode) << c.argument;
    EXPECT_EQ(calls, c.calls) << c.argument;
    // Comparing with the flag makes an unwanted usage text fail as well as a missing one.
    EXPECT_EQ(out.find("Usage: srv") != std::string::npos, c.usage) << c.argument;
  }
}

TEST_F(OptionTest, OptionMStartsTheConsoleWithDebugLaunch) {
  // Running -d first shows that the flag comes from -m and not from a console start as such.
  OptionExitCode("-d");
  EXPECT_EQ(debugLaunch.load(), 0);
  OptionExitCode("-m");
  EXPECT_EQ(debugLaunch.load(), 1);
}

TEST_F(OptionTest, UsageTextIsExact) {
  std::snprintf(programName, sizeof programName, "%s", "C:\\Render\\srv.exe");
  testing::internal::CaptureStdout();
  PrintUsage();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\nKelvo Network Renderer Server Release 1.10\n"
            "A render node of the Kelvo network rendering farm.\n"
            "\nUsage: C:\\Render\\srv.exe [options] <Enter>\n"
            "\nWhere options:\n\n"
            "  -?          - This message\n"
            "  -c, --check - Check Server.ini: print the settings a start would use\n"
            "                and its warnings; write nothing (exit 1 when a start\n"
            "                would fail for them, 2 when there is no Server.ini)\n"
            "  -d          - Run in the console until Ctrl+C\n"
            "  -m          - As -d, starting the renderer from SRVDBG and SRVEXE\n"
            "  -install    - Install Service\n"
            "  -remove     - Remove Service\n"
            "  --version   - Print the release and the build\n"
            "\n");
}

TEST_F(OptionTest, NoArgumentRunsTheDispatcherAndFallsBackToConsole) {
  // With result -1, error 5 ends the program with -1, while the connect error leads to the
  // console, whose 0 then replaces the -1. A result of 4 is returned as it is.
  struct Case {
    uint32_t error;
    int result;
    int exitCode;
    const char* calls;
  };
  const Case cases[] = {
      {0, 0, 0, "dispatcher;"},
      // The service ran, but its start failed: the process says why.
      {0, 4, 4, "dispatcher;"},
      {kErrorFailedServiceControllerConnect, -1, 0, "dispatcher;console;"},
      {5, -1, -1, "dispatcher;"},
  };
  for (const Case& c : cases) {
    calls.clear();
    dispatcherError = c.error;
    dispatcherResult = c.result;
    char name[] = "srv";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(ServerMain(1, argv), c.exitCode) << c.error;
    EXPECT_EQ(calls, c.calls) << c.error;
  }
}

TEST_F(OptionTest, ConsoleModeEndsWithTheConsoleHostsCode) {
  dispatcherError = kErrorFailedServiceControllerConnect;
  dispatcherResult = -1;
  for (int result : {0, -1}) {
    consoleResult = result;
    for (const char* option : {"-d", "/debug", "-m"}) {
      EXPECT_EQ(OptionExitCode(option), result) << option;
    }
    char name[] = "srv";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(ServerMain(1, argv), result) << "no arguments";
  }
}

TEST_F(OptionTest, WithoutEvenAnInvocationNameTheDispatcherRuns) {
  dispatcherError = 0;
  dispatcherResult = 0;
  // With a count of 0 argv[0] is null, and the name must become empty instead of keeping the "srv"
  // from SetUp.
  char* argv[] = {nullptr};
  EXPECT_EQ(ServerMain(0, argv), 0);
  EXPECT_EQ(calls, "dispatcher;");
  EXPECT_STREQ(programName, "");
}

TEST_F(OptionTest, ArgumentsWithoutMarkAreSkipped) {
  char name[] = "srv", foo[] = "foo", bar[] = "bar";
  char* argv[] = {name, foo, bar, nullptr};
  testing::internal::CaptureStdout();
  // Having arguments but no option gives the usage text and -1, unlike a call with no arguments,
  // which runs the dispatcher.
  EXPECT_EQ(ServerMain(3, argv), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Usage: srv [options]"), std::string::npos);
  EXPECT_EQ(calls, "");
}

struct FitCase {
  // Includes the closing "\r\n": 246 means 244 letters and the line end.
  size_t textLength;
  uint32_t code;
  std::string expected;
};

// A text of 246 fits even with an eight-digit code; one of 247 gives an empty string, not a cut
// one. The line end is dropped before the code is added.
TEST(SystemErrorTextTest, TextMustFitWithRoomForTheCode) {
  auto text = [](size_t n) { return std::string(n - 2, 'e') + "\r\n"; };
  const FitCase cases[] = {
      {250, 5, ""},
      {247, 5, ""},
      {246, 5, std::string(244, 'e') + " (0x5)"},
      {246, 0xC0000135u, std::string(244, 'e') + " (0xc0000135)"},
      {27, 2, std::string(25, 'e') + " (0x2)"},
  };
  for (const FitCase& c : cases) {
    char buffer[kPathMax];
    // A nonzero fill makes a missing terminator show in the comparison.
    std::memset(buffer, 'z', sizeof buffer);
    std::string system = text(c.textLength);
    EXPECT_EQ(std::string(FormatSystemError(buffer, kPathMax, c.code,
                                            system.c_str())),
              c.expected)
        << c.textLength;
  }
  char buffer[kPathMax] = "stale";
  EXPECT_STREQ(FormatSystemError(buffer, kPathMax, 7, nullptr), "");
}

TEST(SystemErrorTextTest, DescribesTheLastSystemError) {
  plat::SetLastErrorCode(2);
  char buffer[kPathMax];
  std::string text = SystemErrorText(buffer, kPathMax);
  // Six is the length of " (0x2)", so a longer result has the system's words before the code.
  EXPECT_GT(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), " (0x2)");
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(PlatformTest, ReportsAServiceCapableSystem) {
  EXPECT_EQ(PlatformId(), kPlatformNT);
}

}  // namespace
