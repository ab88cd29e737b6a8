// The real program installed, started, stopped and removed through the
// Windows service control manager (Wine's in the test prefix). The service
// is fixed to one name, so the test removes any that an interrupted run left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "host/service.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/shell.h"
#include "server/start_checks.h"
#include "support/program.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

const std::string kDisplay = "Kelvo Network Renderer Server";

// Also false when the manager cannot be opened, so false alone does not prove that the service is
// absent.
bool ServiceExists() {
  plat::ServiceManagerApi api = plat::SystemServiceManager();
  plat::ServiceHandle manager = api.openManager();
  if (manager == 0) return false;
  plat::ServiceHandle service = api.openService(manager, "KelvoServer");
  if (service != 0) api.closeHandle(service);
  api.closeHandle(manager);
  return service != 0;
}

// Hands back the text as the return value and the command's code through result, so one call lets
// a test check both.
template <typename Command>
std::string Printed(Command command, int& result) {
  testing::internal::CaptureStdout();
  result = command();
  return testing::internal::GetCapturedStdout();
}

// Auto-start services come back with every session of the manager: never
// leave this one installed.
struct RemovedAtTheEnd {
  ~RemovedAtTheEnd() {
    int result;
    if (ServiceExists()) Printed(RemoveService, result);
  }
};

// The service's status once it has stopped (waits up to 30 s).
plat::ServiceStatusRecord StatusOnceStopped() {
  plat::ServiceManagerApi api = plat::SystemServiceManager();
  plat::ServiceStatusRecord status;
  plat::ServiceHandle manager = api.openManager();
  plat::ServiceHandle service = api.openService(manager, "KelvoServer");
  for (int i = 0; i < 300; ++i) {
    // Without a service handle nothing is queried and the loop runs its full 30 s. The caller then
    // gets a record without a stopped state, so it must check the codes in it.
    if (service != 0 && api.queryStatus(service, status) &&
        status.currentState == plat::kServiceStopped) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (service != 0) api.closeHandle(service);
  api.closeHandle(manager);
  return status;
}

// The installed service's recovery actions; false when the manager keeps
// none, with its error code in error.
bool RestartPolicyOfTheService(plat::RestartPolicy& policy, int& failedStarts, uint32_t& error) {
  plat::ServiceManagerApi api = plat::SystemServiceManager();
  plat::ServiceHandle manager = api.openManager();
  plat::ServiceHandle service = api.openService(manager, "KelvoServer");
  bool read = service != 0 && plat::QueryRestartPolicy(service, policy, failedStarts);
  // The error code is read before the handles are closed, because those calls could replace it.
  error = read ? 0 : plat::LastErrorCode();
  if (service != 0) api.closeHandle(service);
  api.closeHandle(manager);
  return read;
}

// The service writes its log from another process, so the file is read again every 100 ms for up
// to 30 s.
bool Logged(const std::string& log, const char* text) {
  for (int i = 0; i < 300; ++i) {
    if (ReadFile(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The stages build on each other: install, check the recovery actions, provoke four failed starts,
// start properly, then remove while running. ASSERT guards the steps without which the later ones
// would mean nothing.
TEST(ServiceRoundTrip, InstalledStartedStoppedAndRemoved) {
  if (plat::kSystemdServiceManager) GTEST_SKIP() << "the Windows service control manager";
  plat::ServiceManagerApi api = plat::SystemServiceManager();
  // Opened only to learn whether this account has the access needed; without it the test is
  // skipped, not failed.
  plat::ServiceHandle manager = api.openManager();
  if (manager == 0) GTEST_SKIP() << "no full access to the service control manager";
  api.closeHandle(manager);
  // From here on, any way out of the test, including a failed ASSERT, removes the service.
  RemovedAtTheEnd removal;
  // A value that no check expects, so a result that was never assigned cannot pass for success.
  int result = -7;
  if (ServiceExists()) Printed(RemoveService, result);

  ASSERT_EQ(plat::NetStartup(), 1);
  TempDir home;
  std::string program = CopyProgramTo("kelvo-server", home.path());
  std::string network = home.File("Network") + plat::kPathSeparator;
  std::filesystem::create_directory(home.File("Network"));
  const uint16_t port = plat::FreeServerPort();
  WriteFile(network + "Server.ini",
            "[Network Configuration]\nVersion=110\nManager=127.0.0.1\nPort=" +
                std::to_string(port) + "\n[Debug]\nLevel=2\n");
  plat::NetCleanup();
  ScopedPaths scoped(network);
  // InstallService runs inside the test program, so the module path is pointed at the copied
  // server.
  std::snprintf(scoped.layout.modulePath, kPathMax, "%s", program.c_str());

  EXPECT_EQ(Printed(InstallService, result), kDisplay + "\tinstalled.\n");
  ASSERT_EQ(result, 0);

  // Restarted 10 s after a crash or a failed start. Wine's manager takes the
  // recovery actions but keeps none: it answers that it knows no such level.
  plat::RestartPolicy policy{};
  int failedStarts = 0;
  uint32_t error = 0;
  // The two outcomes are checked separately: a manager that keeps the actions must return these
  // exact values, and one that does not must fail with this one error.
  if (RestartPolicyOfTheService(policy, failedStarts, error)) {
    EXPECT_EQ(policy.delaySeconds, 10u);
    // 86400 seconds are one day.
    EXPECT_EQ(policy.resetSeconds, 86400u);
    EXPECT_EQ(failedStarts, 1);
  } else {
    constexpr uint32_t kErrorInvalidLevel = 124;
    EXPECT_EQ(error, kErrorInvalidLevel);
  }

  // A start that fails tells the manager why.
  struct Failure {
    const char* name;
    uint32_t code;
  };
  const Failure failures[] = {
      {"settings missing", 2}, {"folder in use", 7}, {"TCP port taken", 8},
      {"Temp cannot be made", 9}};
  // Each round sets up one obstacle, starts the service, compares the code it reports and then
  // takes the obstacle away. An obstacle left behind could make the next round fail for the wrong
  // reason.
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    plat::FileLock held;
    int32_t taken = plat::kNoSocket;
    // Renamed, not deleted, because the later rounds and the good start need the same settings and
    // port.
    if (f.code == 2) std::filesystem::rename(network + "Server.ini", network + "Server.ini.kept");
    if (f.code == 7) {
      uint32_t holder = 0;
      // The test process holds the lock, so the service, being another process, finds the folder
      // in use.
      ASSERT_EQ(plat::TakeFileLock((network + kFolderLockName).c_str(), held, holder),
                plat::kFileLockTaken);
    }
    if (f.code == 9) {
      // An earlier start made it a folder.
      std::filesystem::remove_all(network + "Temp");
      // A plain file with this name prevents a folder from being made there.
      WriteFile(network + "Temp", "");
    }
    if (f.code == 8) {
      ASSERT_EQ(plat::NetStartup(), 1);
      // Listens on the port named in Server.ini, so the service cannot have it.
      taken = plat::TcpListen(port);
      ASSERT_NE(taken, plat::kNoSocket);
    }
    plat::RunShellCommand(("net start KelvoServer >\"" + home.File("failed.out") + "\" 2>&1").c_str());
    plat::ServiceStatusRecord failed = StatusOnceStopped();
    // The general code only says that the service has a code of its own; the actual reason is in
    // serviceSpecificExitCode. The output of "net start" is shown if this fails.
    EXPECT_EQ(failed.win32ExitCode, plat::kErrorServiceSpecificError) << ReadFile(home.File("failed.out"));
    EXPECT_EQ(failed.serviceSpecificExitCode, f.code);
    if (f.code == 2) {
      // Clears away any file that the failed start put here, so the kept settings can return under
      // their name. A missing file is no error for remove.
      std::filesystem::remove(network + "Server.ini");
      std::filesystem::rename(network + "Server.ini.kept", network + "Server.ini");
    }
    if (f.code == 9) std::filesystem::remove(network + "Temp");
    plat::ReleaseFileLock(held);
    // Only the round with the taken port started the network and opened a socket, so only that
    // round closes them.
    if (taken != plat::kNoSocket) {
      plat::SocketClose(taken);
      plat::NetCleanup();
    }
  }

  plat::RunShellCommand(("net start KelvoServer >\"" + home.File("net.out") + "\" 2>&1").c_str());
  std::string started = ReadFile(home.File("net.out"));
  // The service must really be running, since the text expected from the removal includes stopping
  // it.
  ASSERT_TRUE(Logged(network + "Server.log", "Service\tStarted")) << started;

  std::string removed = Printed(RemoveService, result);
  EXPECT_EQ(result, 0);
  const std::string head = "Stopping " + kDisplay + ".";
  const std::string tail = "\n" + kDisplay + " stopped.\n" + kDisplay + " removed.\n";
  // Checked first because the subtractions below are unsigned and would wrap on a shorter text.
  ASSERT_GE(removed.size(), head.size() + tail.size()) << removed;
  EXPECT_EQ(removed.substr(0, head.size()), head) << removed;
  EXPECT_EQ(removed.substr(removed.size() - tail.size()), tail) << removed;
  // Between head and tail there may be any number of further dots, including none, but nothing
  // else. The count is left open because stopping can take more or less time.
  EXPECT_EQ(removed.substr(head.size(), removed.size() - head.size() - tail.size())
                .find_first_not_of('.'),
            std::string::npos)
      << removed;
  EXPECT_TRUE(Logged(network + "Server.log", "Service\tStopped"));
  EXPECT_FALSE(ServiceExists());
}

}  // namespace
