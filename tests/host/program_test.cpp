// The real program, started as an operator would start it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "comm/comm_fixture.h"
#include "env/paths.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/shell.h"

#include "support/program.h"
#include "support/temp_dir.h"

namespace {

// The line before this part holds the program's path, which differs from run to run, so the head
// and the tail of the output are checked apart. It is an array and not a pointer so that sizeof
// gives its length.
const char kBannerAndUsageTail[] =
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
    "\n";

TEST(Program, UsageOptionsAndTheirExitCodes) {
  TempDir dir;
  // The program builds its Network folder beside itself, so running a copy keeps that folder
  // inside the temporary directory.
  std::string program = CopyProgramTo("kelvo-server", dir.path());
  struct Case {
    const char* arguments;
    int exitCode;
  };
  // The -1 that ServerMain returns arrives here as 255, its low eight bits. In "foo -?" the word
  // without a mark is skipped and the option after it still gives 0.
  const Case cases[] = {{"-?", 0},  {"/?", 0}, {"foo", 255},      {"-I", 255},
                        {"--", 255}, {"-", 255}, {"-Install", 255}, {"foo -?", 0}};
  for (const Case& c : cases) {
    ProgramResult result = RunProgram(program, c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments;
    EXPECT_EQ(result.output.rfind("\nKelvo Network Renderer Server Release 1.10\n", 0), 0u)
        << c.arguments << ": " << result.output;
    EXPECT_NE(result.output.find("\nUsage: "), std::string::npos) << c.arguments;
    EXPECT_NE(result.output.find(" [options] <Enter>\n"), std::string::npos) << c.arguments;
    // sizeof counts the closing zero, hence the + 1. For a tail of 600 characters sizeof is 601,
    // and an output of 1000 is compared from position 400 to its end.
    EXPECT_EQ(result.output.substr(result.output.size() - sizeof kBannerAndUsageTail + 1),
              kBannerAndUsageTail)
        << c.arguments;
  }
}

TEST(Program, FirstStartCreatesTheLayoutAndLogsItOnce) {
  TempDir dir;
  std::string program = CopyProgramTo("kelvo-server", dir.path());
  // Even -? creates the layout. This first run makes the folders and the log, and the second run
  // below must leave the log as it was.
  RunProgram(program, "-?");
  const char S = plat::kPathSeparator;
  std::string network = dir.File("Network") + S;
  EXPECT_TRUE(IsDirectory(network + "Servers"));
  EXPECT_TRUE(IsDirectory(network + "Jobs"));
  std::string log = ReadFile(network + "Server.log");
  RunProgram(program, "-?");
  EXPECT_EQ(ReadFile(network + "Server.log"), log);
  // This name would appear if the folder and the file were joined without a separator.
  EXPECT_FALSE(Exists(dir.File("NetworkServer.log")));

  const char* messages[] = {"Network\tDirectory not found.\tUsing\tDefaults.",
                            "Creating Servers Directory.", "Creating Jobs Directory."};
  size_t at = 0;
  for (const char* message : messages) {
    size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << log;
    std::string line = log.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // YYYY/MM/DD HH:MM:SS message
    ASSERT_GT(line.size(), 20u);
    // The date takes 10 characters, the time 8, and a space follows each, so the message starts at
    // position 20.
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[7], '/');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[16], ':');
    EXPECT_EQ(line.substr(20), message);
    at = end + 1;
  }
  // The three messages must use up the whole file; a fourth entry would leave at short of the end.
  EXPECT_EQ(at, log.size());
}

}  // namespace

namespace {

TEST(Program, InTheRootOfADrive) {
  if (plat::kPathSeparator != '\\') GTEST_SKIP() << "drive roots are Windows paths";
  const std::string root = "C:\\";
  // Removed before the run, so that what is found afterwards comes from this start. No TempDir
  // covers a drive root, which is why the folder and the program copy are deleted by hand at the
  // end.
  std::filesystem::remove_all(root + "Network");
  std::string program = CopyProgramTo("kelvo-server", root);
  ProgramResult result = RunProgram(program, "-?");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(IsDirectory(root + "Network\\Servers"));
  EXPECT_TRUE(IsDirectory(root + "Network\\Jobs"));
  EXPECT_NE(ReadFile(root + "Network\\Server.log").find("Creating Jobs Directory."),
            std::string::npos);
  std::filesystem::remove_all(root + "Network");
  std::filesystem::remove(program);
}

}  // namespace

namespace {

// Linux: readlink cuts a long path without saying so, and the layout would
// then be built in an ancestor directory.
TEST(Program, APathTooLongForTheLayoutFailsTheStart) {
  if (plat::kPathSeparator == '\\') GTEST_SKIP() << "Windows paths stop at 260 characters";
  TempDir dir;
  std::string home = dir.path();
  // Each step adds 61 characters until the path reaches kPathMax. The levels are made one by one
  // because create_directory does not create missing parents.
  while (home.size() < static_cast<size_t>(kPathMax)) {
    home += std::string(60, 'd') + "/";
    std::filesystem::create_directory(home);
  }
  std::string program = CopyProgramTo("kelvo-server", home);
  ProgramResult result = RunProgram(program, "-?");
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(result.output.rfind("Unable to install Kelvo Network Renderer Server\n", 0), 0u)
      << result.output;
  EXPECT_NE(result.output.find(" (0x24)\n"), std::string::npos) << result.output;  // ENAMETOOLONG
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename(), "Network") << entry.path();
  }
}

// The connection just proves that the server accepts one. The socket is closed before the
// comparison, which needs only its number.
bool Serving(uint16_t port) {
  int32_t socket = ConnectWithin(port, 30000);
  plat::SocketClose(socket);
  return socket != plat::kNoSocket;
}

// Each control signal shuts the server down cleanly and then ends the process
// as that signal would, never with the host's own exit code. After SIGQUIT a
// core dump would only mislead, so that one exits with the status a shell
// gives it.
TEST(Program, ControlSignalsEndTheConsoleAsTheSignalWould) {
  if (plat::kPathSeparator == '\\') GTEST_SKIP() << "Linux signals";
  ASSERT_EQ(plat::NetStartup(), 1);
  struct Case {
    const char* signal;
    int exitCode;  // -1: ended by the signal
    bool logsCancel;  // Ctrl+C and Ctrl+Break do, a system shutdown does not
  };
  // 128 + 3 is the status a shell gives for SIGQUIT, which is signal 3.
  const Case cases[] = {{"QUIT", 128 + 3, true}, {"INT", -1, true}, {"TERM", -1, false}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string program = CopyProgramTo("kelvo-server", dir.path());
    // Made by the test and not by the program, because Server.ini has to lie in the folder before
    // the server starts.
    std::filesystem::create_directory(dir.File("Network"));
    uint16_t port = plat::FreeServerPort();
    WriteFile(dir.File("Network/Server.ini"), "[Network Configuration]\nManager=127.0.0.1\nPort=" +
                                                  std::to_string(port) + "\n[Debug]\nLevel=2\n");
    plat::ProcessRecord server;
    ASSERT_EQ(plat::StartProcess(("\"" + program + "\" -d").c_str(), dir.path().c_str(), server), 1);
    // The signal is sent after the server has accepted a connection, so it meets a serving process
    // and not one that is still starting.
    ASSERT_TRUE(Serving(port)) << c.signal;
    std::string kill = "kill -" + std::string(c.signal) + " " + std::to_string(server.processId);
    plat::RunShellCommand(kill.c_str());
    // Waits for up to 300 polls of 100 ms, about 30 seconds. A server that still runs after that
    // is killed, so it does not outlive the test.
    for (int i = 0; i < 300 && plat::ProcessStillActive(server); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (plat::ProcessStillActive(server)) plat::KillProcess(server);
    EXPECT_EQ(server.exitCode, c.exitCode) << c.signal;
    bool logged = ReadFile(dir.File("Network/Server.log")).find("Server canceled. Shutting down...") !=
                  std::string::npos;
    EXPECT_EQ(logged, c.logsCancel) << c.signal;
    plat::CloseProcess(server);
  }
  plat::NetCleanup();
}

}  // namespace
