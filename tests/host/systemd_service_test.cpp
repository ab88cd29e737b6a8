// The service under systemd: the unit file, systemctl, the notify messages
// and the stop signal. A directory of the test's own stands in for the unit
// directory and a script for systemctl, so no systemd need run.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/command_line.h"
#include "host/service.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/shell.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"
#include "support/until.h"

namespace {

// Expected console texts are built from this. It is a std::string so that adding literals to it
// with + compiles.
const std::string kDisplay = "Kelvo Network Renderer Server";
// The notify messages are compared as whole strings, so the order of the lines inside one matters
// as much as its words. The timeout is in microseconds: 3000000 asks systemd for 3 more seconds.
const char kStarting[] = "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000";
const char kReady[] = "READY=1\nSTATUS=Running";
const char kStopping[] = "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000";
// The second report of stopping repeats the state but asks for no further time, which is how the
// tests tell it from the first one.
const char kStoppingAgain[] = "STOPPING=1\nSTATUS=Stopping";
const char kStopped[] = "STATUS=Stopped";

// Sets the last error code and lets the formatter under test turn it into text, so expectations
// such as TextOf(EEXIST) follow the system's own wording instead of a fixed string.
std::string TextOf(uint32_t code) {
  plat::SetLastErrorCode(code);
  char buffer[kPathMax];
  return SystemErrorText(buffer, kPathMax);
}

void RunShell(const std::string& command) { plat::RunShellCommand(command.c_str()); }

// The redirection is appended to the end of the command, so it covers a single command. In a list
// such as "a; b" only b would be silenced.
int RunShellCommandQuietly(const std::string& command) {
  return plat::RunShellCommand((command + " >/dev/null 2>&1").c_str());
}

// Restores a variable of the environment when it goes.
class ScopedVariable {
 public:
  // The name is kept as a pointer, so it must outlive the object; string literals do. The old
  // value is copied before the variable is set, since the pointer from getenv may not survive a
  // change to the environment.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    plat::SetEnvironmentValue(name, value);
  }
  // A variable that did not exist before is given null again, not an empty string, so code that
  // asks whether it is set gets the same answer as before the test.
  ~ScopedVariable() { plat::SetEnvironmentValue(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// The six messages of a run that was stopped; the handler's report comes
// before the final one.
void ExpectStoppedRun(const std::vector<std::string>& messages) {
  // The whole vector is compared, so a missing, extra or reordered message fails, and so does a
  // run that reports starting only once.
  EXPECT_EQ(messages, (std::vector<std::string>{kStarting, kStarting, kReady, kStopping,
                                                kStoppingAgain, kStopped}));
}

// Counts the waits that the service code asks for. It is a global because the hook is a plain
// function with no object to reach; SetUp sets it back to zero for each test.
unsigned sleeps = 0;
void CountSleep(unsigned) { ++sleeps; }

// Gives each test its own unit directory and a stub systemctl steered by files beside it: "calls"
// collects the arguments of each call, "states" holds the answers for is-active, and a file
// "fail-" plus a verb makes that verb fail. The service code is pointed at these through the
// systemd place, which is global state, so TearDown has to put it back.
class SystemdTest : public ::testing::Test {
 protected:
  // On a platform with another service manager the skip returns from here at once, so neither the
  // rest of the setup nor the test body runs.
  void SetUp() override {
    if (!plat::kSystemdServiceManager) GTEST_SKIP() << "systemd is the Linux service manager";
    ResetServiceHost();
    // Starts from the system's own table and replaces the sleep alone, so polling loops run at
    // full speed while the other entries stay real.
    plat::ServiceManagerApi api = plat::SystemServiceManager();
    api.sleep = CountSleep;
    SetServiceManagerApi(api);
    sleeps = 0;
    std::filesystem::create_directory(units_);
    // The stub takes one line off "states" for each is-active and says "inactive" once the file is
    // empty or absent. With "active\ndeactivating\n" the first call prints active and exits 0, the
    // second prints deactivating and exits 1. The remainder goes through "rest" because
    // redirecting tail into its own input would empty the file before it is read. A call that
    // matches no case, such as --version, is logged and succeeds.
    WriteFile(systemctl_,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + dir_.File("calls") + "'\n"
              "case \"$1\" in\n"
              "  is-active)\n"
              "    state=inactive\n"
              "    if [ -s '" + dir_.File("states") + "' ]; then\n"
              "      state=$(head -n 1 '" + dir_.File("states") + "')\n"
              "      tail -n +2 '" + dir_.File("states") + "' > '" + dir_.File("rest") + "'\n"
              "      mv '" + dir_.File("rest") + "' '" + dir_.File("states") + "'\n"
              "    fi\n"
              "    echo \"$state\"\n"
              "    [ \"$state\" = active ];;\n"
              "  --quiet) [ ! -e '" + dir_.File("fail-") + "'\"$2\" ];;\n"
              "esac\n");
    // WriteFile makes a plain file; without the execute permission the stub could not be started
    // as a program.
    std::filesystem::permissions(systemctl_, std::filesystem::perms::owner_all);
    Place(units_, systemctl_);
    // The path holds a space, a percent sign and a dollar sign on purpose, as each needs its own
    // treatment in an ExecStart line.
    std::snprintf(paths_.layout.modulePath, kPathMax, "%s",
                  "/opt/render farm/100%/$HOME/kelvo-server");
  }
  void TearDown() override {
    plat::SetSystemdPlace(plat::DefaultSystemdPlace());
    SetServiceManagerApi(plat::SystemServiceManager());
    ResetServiceHost();
  }

  // The place is made of raw pointers into the fixture's strings, so the arguments are stored in
  // the members first. Assigning units_ or systemctl_ without calling this again could leave the
  // place with stale pointers.
  void Place(const std::string& units, const std::string& systemctl) {
    units_ = units;
    systemctl_ = systemctl;
    plat::SetSystemdPlace(plat::SystemdPlace{units_.c_str(), systemctl_.c_str(),
                                             marker_.c_str(), packageUnits_.c_str()});
  }
  // The presence of this directory is what makes the code under test take systemd for running.
  // Calling it a second time in one test does no harm, as an existing directory is not an error.
  void SystemdRuns() { std::filesystem::create_directory(marker_); }

  // Returns what the command wrote to stdout and passes its return value out through result.
  // Callers start result at -7, a value no test expects, so a command that never ran cannot pass
  // for one that returned 0 or 1.
  template <typename Command>
  std::string Printed(Command command, int& result) {
    testing::internal::CaptureStdout();
    result = command();
    return testing::internal::GetCapturedStdout();
  }
  // systemctl's arguments, one call a line, since the last look.
  std::vector<std::string> Calls() {
    // Reading also deletes the record, so each look sees only the calls since the one before. A
    // test that wants the calls of a single step must therefore empty the record just before it.
    std::vector<std::string> calls;
    std::string text = ReadFile(dir_.File("calls"));
    std::filesystem::remove(dir_.File("calls"));
    size_t at = 0, end;
    while ((end = text.find('\n', at)) != std::string::npos) {
      calls.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return calls;
  }
  std::string Unit() { return ReadFile(units_ + "KelvoServer.service"); }

  // Must stay the first member: the initialisers below call dir_, and members are built in the
  // order of their declaration.
  TempDir dir_;
  LogCapture capture_;
  ScopedPaths paths_{dir_.path()};
  // The trailing slash is part of the value, because unit file names are appended to it directly.
  std::string units_ = dir_.File("units/");
  std::string systemctl_ = dir_.File("systemctl");
  std::string marker_ = dir_.File("run-systemd");
  std::string packageUnits_ = dir_.File("package-units/");
};

TEST_F(SystemdTest, WithoutSystemdTheUnitFileIsWrittenAndRemoved) {
  int result = -7;
  EXPECT_EQ(Printed(InstallService, result), kDisplay + "\tinstalled.\n");
  EXPECT_EQ(result, 0);
  // In the expected ExecStart the path is quoted for its space, "100%" becomes "100%%" and "$HOME"
  // becomes "$$HOME", since systemd would otherwise expand them as a specifier and a variable.
  // Exit status 2 is kept from restarting the service; it is the one the program gives when its
  // settings are missing, as a later test shows.
  const std::string unit =
      "[Unit]\n"
      "Description=Kelvo Network Renderer Server\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/opt/render farm/100%%/$$HOME/kelvo-server\"\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "RestartPreventExitStatus=2\n"
      "KillMode=mixed\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(Unit(), unit);

  // A second install must refuse with EEXIST and leave the existing unit file as it was, byte for
  // byte.
  EXPECT_EQ(Printed(InstallService, result), "CreateService failed.\n" + TextOf(EEXIST) + "\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Unit(), unit);

  EXPECT_EQ(Printed(RemoveService, result), kDisplay + " removed.\n");
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(Exists(units_ + "KelvoServer.service"));
  EXPECT_EQ(Printed(RemoveService, result), "Open Service\tfailed:\n" + TextOf(ENOENT) + "\n");
  EXPECT_EQ(result, 1);
  // With no systemd running and no package's unit, the file alone is handled: systemctl is not
  // called even once and nothing waits.
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(sleeps, 0u);
}

TEST_F(SystemdTest, WithSystemdSystemctlEnablesStopsAndDisables) {
  SystemdRuns();
  struct Case {
    const char* states;
    std::string printed;
    unsigned sleeps;
    std::vector<std::string> calls;
  };
  // The first case walks through a whole stop: is-active answers active, so a stop is sent with
  // --no-block, and the three later answers are polled with one sleep each, which gives 3 sleeps
  // and 4 is-active calls. In the second case "failed" already counts as not running, so there is
  // neither a stop nor a sleep.
  const Case cases[] = {
      {"active\ndeactivating\ndeactivating\ninactive\n",
       "Stopping " + kDisplay + "...\n" + kDisplay + " stopped.\n" + kDisplay + " removed.\n", 3,
       {"--version", "is-active KelvoServer.service", "--quiet stop --no-block KelvoServer.service",
        "is-active KelvoServer.service", "is-active KelvoServer.service",
        "is-active KelvoServer.service", "--quiet disable KelvoServer.service",
        "--quiet daemon-reload"}},
      {"failed\n", kDisplay + " removed.\n", 0,
       {"--version", "is-active KelvoServer.service", "--quiet disable KelvoServer.service",
        "--quiet daemon-reload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states);
    int result = -7;
    EXPECT_EQ(Printed(InstallService, result), kDisplay + "\tinstalled.\n");
    EXPECT_EQ(result, 0);
    // This also empties the record, so that the comparison after the removal sees the removal's
    // calls alone.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"--version", "--quiet enable KelvoServer.service"}));

    WriteFile(dir_.File("states"), c.states);
    sleeps = 0;
    EXPECT_EQ(Printed(RemoveService, result), c.printed);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_FALSE(Exists(units_ + "KelvoServer.service"));
  }
}

// Both units restart alike: the one -install writes is the package's but
// for the program's path.
TEST_F(SystemdTest, TheWrittenUnitIsThePackagesButForTheProgram) {
  // The program has to sit at the path the package's unit names, or the ExecStart lines would
  // differ by more than their quotes.
  std::snprintf(paths_.layout.modulePath, kPathMax, "%s", "/opt/kelvo-server/kelvo-server");
  int result = -7;
  ASSERT_EQ(Printed(InstallService, result), kDisplay + "\tinstalled.\n");
  // Drops the lines that begin with '#' and keeps the rest, blank lines included, in their order.
  // Each piece holds at least its newline, so line[0] is always there; text after the last newline
  // is not kept.
  auto settings = [](const std::string& text) {
    std::string kept;
    size_t at = 0, end;
    while ((end = text.find('\n', at)) != std::string::npos) {
      std::string line = text.substr(at, end - at + 1);
      if (line[0] != '#') kept += line;
      at = end + 1;
    }
    return kept;
  };
  std::string package = ReadFile(std::string(KELVO_SOURCE_DIR) + "/packaging/KelvoServer.service");
  ASSERT_FALSE(package.empty());
  const std::string packaged = "ExecStart=/opt/kelvo-server/kelvo-server\n";
  const std::string written = "ExecStart=\"/opt/kelvo-server/kelvo-server\"\n";
  std::string unit = Unit();
  // Both searches must succeed before the replacement below, as replace at npos would throw
  // instead of failing the test with a message.
  ASSERT_NE(package.find(packaged), std::string::npos);
  ASSERT_NE(unit.find(written), std::string::npos);
  // The written unit quotes the path and the package's does not. With that line made equal, all
  // other settings must match exactly.
  unit.replace(unit.find(written), written.size(), packaged);
  EXPECT_EQ(settings(unit), settings(package));
}

// With the package's unit in place -install and -remove enable and disable
// it, and neither writes or deletes a unit file; whether systemd runs or
// not, since systemctl enables offline too.
TEST_F(SystemdTest, APackagesUnitForThisProgramIsEnabledAndDisabledNotWritten) {
  std::string program = dir_.File("kelvo-server");
  // The file has to exist because the second case names it through a symbolic link, and the two
  // paths agree only once the link is resolved.
  WriteFile(program, "");
  std::filesystem::create_symlink(program, dir_.File("linked-server"));
  std::snprintf(paths_.layout.modulePath, kPathMax, "%s", program.c_str());
  std::filesystem::create_directory(packageUnits_);
  const std::string packageUnit = packageUnits_ + "KelvoServer.service";
  const std::string enabled = kDisplay + "\tinstalled.\nThe package's unit " + packageUnit +
                              " is enabled: systemctl start KelvoServer starts it.\n";
  const std::string disabled = kDisplay + " removed.\nThe package's unit " + packageUnit +
                               " is disabled; the package keeps it.\n";
  struct Case {
    const char* name;
    std::string execStart;
    bool systemd;
    std::vector<std::string> installCalls, removeCalls;
  };
  // The second case mixes quotes, an argument and a link, so the program must be picked out of the
  // ExecStart line before it is compared. No state is queued, so is-active answers inactive and no
  // stop follows. No daemon-reload is expected either, as no unit file is written or deleted.
  const Case cases[] = {
      {"without systemd", program, false, {"--quiet enable KelvoServer.service"},
       {"--quiet disable KelvoServer.service"}},
      {"with systemd, through a link", "\"" + dir_.File("linked-server") + "\" -x", true,
       {"--version", "--quiet enable KelvoServer.service"},
       {"--version", "is-active KelvoServer.service", "--quiet disable KelvoServer.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker directory stays for the rest of the test, so a case without systemd has to come
    // before those with it.
    if (c.systemd) SystemdRuns();
    const std::string text = "[Service]\nType=notify\nExecStart=" + c.execStart + "\n";
    WriteFile(packageUnit, text);
    int result = -7;
    EXPECT_EQ(Printed(InstallService, result), enabled);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Calls(), c.installCalls);
    EXPECT_FALSE(Exists(units_ + "KelvoServer.service"));
    EXPECT_EQ(Printed(RemoveService, result), disabled);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Calls(), c.removeCalls);
    EXPECT_EQ(ReadFile(packageUnit), text);
  }
}

// The enable's link in multi-user.target.wants/ goes with -remove even where
// no systemd runs (and the stub systemctl, like one that cannot act, leaves
// it): otherwise it outlives the unit and the package. A link of that name to
// anything else is not ours.
TEST_F(SystemdTest, RemoveTakesTheWantsLinkWithoutARunningSystemd) {
  std::string program = dir_.File("kelvo-server");
  WriteFile(program, "");
  std::snprintf(paths_.layout.modulePath, kPathMax, "%s", program.c_str());
  const std::string wants = units_ + "multi-user.target.wants/";
  const std::string link = wants + "KelvoServer.service";
  const std::string packageUnit = packageUnits_ + "KelvoServer.service";
  struct Case {
    const char* name;
    bool packaged;
    std::string target;  // empty: the unit's own place
    bool linkGoes;
  };
  // An empty target stands for the unit this case installs; "other.service" is never created, so
  // those links point at nothing.
  const Case cases[] = {
      {"own unit", false, "", true},
      {"own unit, a link to another unit", false, dir_.File("other.service"), false},
      {"package's unit", true, "", true},
      {"package's unit, a link to another unit", true, dir_.File("other.service"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the package's directory, or a unit left by the case before would
    // change which unit -install picks.
    std::filesystem::remove_all(packageUnits_);
    if (c.packaged) {
      std::filesystem::create_directory(packageUnits_);
      WriteFile(packageUnit, "[Service]\nExecStart=" + program + "\n");
    }
    int result = -7;
    Printed(InstallService, result);
    ASSERT_EQ(result, 0);
    std::filesystem::create_directories(wants);
    std::string target = c.target;
    if (target.empty()) target = c.packaged ? packageUnit : units_ + "KelvoServer.service";
    // The stub creates no link for enable, so the test makes it by hand. One kept from an earlier
    // case must go first, since create_symlink fails on an existing name.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    Printed(RemoveService, result);
    EXPECT_EQ(result, 0);
    // is_symlink looks at the link itself and not at its target. That matters here, because a link
    // that is kept points at a file that does not exist.
    EXPECT_EQ(std::filesystem::is_symlink(link), !c.linkGoes);
    EXPECT_FALSE(Exists(units_ + "KelvoServer.service"));
    Calls();
  }
}

// A unit of the package for another copy of the server is left alone; one of
// our own, left by an earlier -install, overrides it and is removed as ever.
TEST_F(SystemdTest, APackagesUnitForAnotherProgramIsLeftAlone) {
  SystemdRuns();
  std::filesystem::create_directory(packageUnits_);
  const std::string packageUnit = packageUnits_ + "KelvoServer.service";
  WriteFile(packageUnit, "[Service]\nExecStart=/opt/kelvo-server/kelvo-server\n");
  const std::string elsewhere = "The package's unit " + packageUnit +
                                " starts /opt/kelvo-server/kelvo-server, not this program: use "
                                "systemctl for it.\n";
  int result = -7;
  EXPECT_EQ(Printed(InstallService, result), elsewhere + "Service not installed.\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Printed(RemoveService, result), elsewhere + "Service not removed.\n");
  EXPECT_EQ(result, 1);
  // The refusal comes before systemctl is touched: not even the --version probe is made, although
  // systemd counts as running.
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(Exists(units_ + "KelvoServer.service"));

  // This unit names yet another program and is removed all the same: the check of the program's
  // path applies to the package's unit, not to one in the unit directory.
  WriteFile(units_ + "KelvoServer.service", "[Service]\nExecStart=/elsewhere/kelvo-server\n");
  EXPECT_EQ(Printed(RemoveService, result), kDisplay + " removed.\n");
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(Exists(units_ + "KelvoServer.service"));
  EXPECT_TRUE(Exists(packageUnit));
}

TEST_F(SystemdTest, FailuresOfSystemctlAndTheUnitDirectory) {
  SystemdRuns();
  int result = -7;
  // Not enabled: nothing is left behind.
  WriteFile(dir_.File("fail-enable"), "");
  // The unit file was written before the enable failed, so the install has to take it back;
  // otherwise the next try would stop at EEXIST.
  EXPECT_EQ(Printed(InstallService, result), "CreateService failed.\n" + TextOf(EIO) + "\n");
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(Exists(units_ + "KelvoServer.service"));
  std::filesystem::remove(dir_.File("fail-enable"));

  // Not disabled: the unit stays.
  ASSERT_EQ(Printed(InstallService, result), kDisplay + "\tinstalled.\n");
  WriteFile(dir_.File("fail-disable"), "");
  EXPECT_EQ(Printed(RemoveService, result), "Delete\tService failed:\n" + TextOf(EIO) + "\n");
  EXPECT_EQ(result, 1);
  // The unit left here stays in place for the cases below. The first of them still expects the
  // connection error from -install and not EEXIST, so reachability is checked before the existing
  // file.
  EXPECT_TRUE(Exists(units_ + "KelvoServer.service"));

  // systemctl or the unit directory out of reach: no connection.
  struct Case {
    std::string units, systemctl;
  };
  // The values are copied before the loop, since Place overwrites units_ and systemctl_. The
  // second case thus gets the working stub back with a directory that is missing.
  const Case cases[] = {{units_, dir_.File("no-systemctl")}, {dir_.File("no-units/"), systemctl_}};
  const std::string unreachable =
      "Connection to service\tcontrol failed\n" + TextOf(ENOENT) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units + " " + c.systemctl);
    Place(c.units, c.systemctl);
    EXPECT_EQ(Printed(InstallService, result), unreachable);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Printed(RemoveService, result), unreachable);
    EXPECT_EQ(result, 1);
  }
}

TEST_F(SystemdTest, OutsideSystemdTheDispatcherFailsWith1063) {
  // An invocation id alone must not be enough: in both rounds there is no notify socket, and the
  // dispatcher has to report the same failure.
  const char* const invocations[] = {nullptr, "0123456789abcdef"};
  for (const char* invocation : invocations) {
    SCOPED_TRACE(invocation != nullptr ? invocation : "none");
    ScopedVariable notify("NOTIFY_SOCKET", nullptr);
    // Inherited from a user unit: the parent is no system manager.
    ScopedVariable id("INVOCATION_ID", invocation);
    uint32_t failed = 0;
    EXPECT_EQ(RunServiceDispatcher(failed), -1);
    EXPECT_EQ(failed, kErrorFailedServiceControllerConnect);
  }
}


TEST_F(SystemdTest, ServiceReportsToTheNotifySocketAndStopsOnSigterm) {
  // A stop while starting waits until the service takes it.
  const char* const stopAt[] = {kReady, kStarting};
  for (const char* trigger : stopAt) {
    SCOPED_TRACE(trigger);
    // The loop body runs the service twice within one test, so the host's state has to be cleared
    // here as well as in SetUp.
    ResetServiceHost();
    TempDir run;
    ScopedPaths scoped(run.path());
    WriteFile(run.File("Server.ini"),
              "[Network Configuration]\nVersion=110\nManager=manager.farm\n[Debug]\nLevel=2\n");
    FakeComm* comm = InstallFakeComm();
    (void)comm;
    SetServiceServerSystem(FakeCommSystem());
    std::string socketPath = run.File("notify");
    // The listener has to be open before the dispatcher starts, or the first messages would have
    // no receiver.
    int32_t listener = plat::NotifyListenerOpen(socketPath.c_str());
    ASSERT_GE(listener, 0);
    ScopedVariable notify("NOTIFY_SOCKET", socketPath.c_str());
    ScopedVariable id("INVOCATION_ID", nullptr);

    std::vector<std::string> messages;
    // The dispatcher keeps this thread busy until the service has ended, so a second thread must
    // read the messages and raise the stop in the meantime.
    std::thread reader([&] {
      bool raised = false;
      // The thread ends after the sixth message or when a receive fails, so a service that falls
      // silent shows up as a short list and not as a hang.
      while (messages.size() < 6) {
        char message[512];
        if (plat::NotifyListenerReceive(listener, message, sizeof message, 30000) < 0) return;
        messages.emplace_back(message);
        // The starting message comes twice in a run; the flag makes sure the stop is raised only
        // for the first match.
        if (!raised && messages.back() == trigger) {
          raised = true;
          plat::RaiseServiceStopSignal();
        }
      }
    });
    uint32_t failed = 0;
    EXPECT_EQ(RunServiceDispatcher(failed), 0);
    // The join must come before the listener is closed and before messages is read, because the
    // thread uses both without a lock.
    reader.join();
    plat::NotifyListenerClose(listener);
    RemoveFakeComm();

    ExpectStoppedRun(messages);
    std::string log = ReadFile(run.File("Server.log"));
    EXPECT_NE(log.find("Service\tStarted"), std::string::npos);
    EXPECT_NE(log.find("Service\tStopped"), std::string::npos);
  }
}

// Polls up to 3000 times with 10 ms between tries, so it gives up after about 30 seconds. The
// condition is tested before the first sleep, and one that already holds costs no wait.
template <typename Predicate>
bool Eventually(Predicate done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(SystemdTest, TheProgramWithoutArgumentsRunsInTheConsoleOutsideSystemd) {
  ScopedVariable notify("NOTIFY_SOCKET", nullptr);
  ScopedVariable id("INVOCATION_ID", nullptr);
  TempDir home;
  std::string program = CopyProgramTo("kelvo-server", home.path());
  ProgramResult result = RunProgram(program, "");
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.output.find("Running in console mode.\n"), std::string::npos) << result.output;
  const std::string tail = "Server.ini not found. Default created. Server not loaded.";
  // Without this check a shorter output would make the subtraction below wrap round, and substr
  // would throw.
  ASSERT_GE(result.output.size(), tail.size());
  // The message must be the very end of the output, with not even a newline after it.
  EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail);
}

// systemd shows a unit whose main process exits non-zero as failed; a start
// that fails is never reported ready.
TEST_F(SystemdTest, AFailedServiceStartExitsWithItsCause) {
  ASSERT_EQ(plat::NetStartup(), 1);
  struct Case {
    const char* name;
    const char* settings;  // null: no Server.ini; else what follows the own port
    bool tcpPortTaken;
    int exitCode;
  };
  // Each cause has an exit code of its own: 2, 4 and 8. The name in the second case ends in
  // .invalid, a domain reserved so that it never resolves.
  const Case cases[] = {
      {"settings missing", nullptr, false, 2},
      {"manager unresolved", "Manager=no-such-host.invalid\n[Debug]\nLevel=2\n", false, 4},
      {"TCP port taken", "Manager=127.0.0.1\n[Debug]\nLevel=2\n", true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::string program = CopyProgramTo("kelvo-server", home.path());
    // Each case writes its own free port into the settings, so a server or test already running on
    // this machine does not disturb it.
    uint16_t port = plat::FreeServerPort();
    if (c.settings != nullptr) {
      std::filesystem::create_directory(home.File("Network"));
      WriteFile(home.File("Network/Server.ini"),
                "[Network Configuration]\nVersion=110\nPort=" + std::to_string(port) + "\n" +
                    c.settings);
    }
    // The test itself holds the port while the program runs, which makes the program's own attempt
    // to listen fail. It is closed only after the program has ended.
    int32_t taken = c.tcpPortTaken ? plat::TcpListen(port) : plat::kNoSocket;
    std::string socketPath = home.File("notify");
    int32_t listener = plat::NotifyListenerOpen(socketPath.c_str());
    ASSERT_GE(listener, 0);
    ScopedVariable notify("NOTIFY_SOCKET", socketPath.c_str());
    ScopedVariable id("INVOCATION_ID", nullptr);
    ProgramResult result = RunProgram(program, "");
    if (taken != plat::kNoSocket) plat::SocketClose(taken);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    std::vector<std::string> messages;
    char message[512];
    // The program has already ended, so its messages are waiting in the socket. A limit of 0 takes
    // them one by one and stops as soon as none is left.
    while (plat::NotifyListenerReceive(listener, message, sizeof message, 0) >= 0) {
      messages.emplace_back(message);
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "STATUS=Stopped");
    for (const std::string& each : messages) EXPECT_EQ(each.find("READY=1"), std::string::npos);
    plat::NotifyListenerClose(listener);
  }
  plat::NetCleanup();
}

// A container whose entry point (PID 1) is a test runner or a shell is no
// systemd, though its children have PID 1 for their parent.
TEST_F(SystemdTest, AChildOfAPid1ThatIsNotSystemdRunsInTheConsole) {
  // With --fork the command becomes PID 1 of the new namespace, and --mount-proc gives it a /proc
  // that shows this namespace and not the outer one.
  const std::string pid1 = "unshare --pid --fork --mount-proc";
  // Creating a PID namespace needs rights that many machines and containers do not give, so a
  // harmless command is tried first and the test is skipped if it fails.
  if (RunShellCommandQuietly(pid1 + " true") != 0) GTEST_SKIP() << "no PID namespace";
  ScopedVariable notify("NOTIFY_SOCKET", nullptr);
  // The id is set as systemd would set it, so that the parent's being PID 1 is not taken as proof
  // of systemd.
  ScopedVariable id("INVOCATION_ID", "0123456789abcdef");
  TempDir home;
  std::string program = CopyProgramTo("kelvo-server", home.path());
  // The trailing exit keeps the shell, PID 1, from replacing itself.
  int status = plat::RunShellCommand((pid1 + " sh -c '\"" + program + "\" >\"" +
                                      home.File("out") + "\" 2>&1; exit $?'")
                                         .c_str());
  EXPECT_EQ(status, 255);
  EXPECT_NE(ReadFile(home.File("out")).find("Running in console mode.\n"), std::string::npos);
}

TEST_F(SystemdTest, TheProgramRunsAsAServiceUntilSigterm) {
  ASSERT_EQ(plat::NetStartup(), 1);
  TempDir home;
  std::string program = CopyProgramTo("kelvo-server", home.path());
  std::filesystem::create_directory(home.File("Network"));
  WriteFile(home.File("Network/Server.ini"),
            "[Network Configuration]\nVersion=110\nManager=127.0.0.1\nPort=" +
                std::to_string(plat::FreeServerPort()) + "\n[Debug]\nLevel=2\n");
  // The script puts the program in the background to learn its pid, then waits to record its exit
  // status. The names "out", "pid" and "exit" are appended straight to the second argument, so
  // that path has to end in a slash.
  WriteFile(home.File("run.sh"),
            "\"$1\" >\"$2out\" 2>&1 &\n"
            "echo $! >\"$2pid\"\n"
            "wait $!\n"
            "echo $? >\"$2exit\"\n");
  std::string socketPath = home.File("notify");
  int32_t listener = plat::NotifyListenerOpen(socketPath.c_str());
  ASSERT_GE(listener, 0);
  {
    // The variables are needed only while the shell is started: the child keeps its own copy of
    // the environment, and the block restores the test's own at once.
    ScopedVariable notify("NOTIFY_SOCKET", socketPath.c_str());
    ScopedVariable id("INVOCATION_ID", nullptr);
    RunShell("sh '" + home.File("run.sh") + "' '" + program + "' '" + home.path() +
             "' </dev/null >/dev/null 2>&1 &");
  }
  std::vector<std::string> messages;
  auto receive = [&] {
    char message[512];
    if (plat::NotifyListenerReceive(listener, message, sizeof message, 30000) < 0) return false;
    messages.emplace_back(message);
    return true;
  };
  // Also ends when a receive fails; the missing messages are then caught by the comparison at the
  // end.
  while (receive() && messages.back() != kReady) {
  }
  // The ready message can arrive before the script has written the pid, and the file is empty for
  // a moment after it is created, so the wait is for content and not for the file.
  ASSERT_TRUE(Eventually([&] { return !ReadFile(home.File("pid")).empty(); }));
  std::string pid = ReadFile(home.File("pid"));
  // Cuts the newline that echo adds: for "123\n" the last other character is at index 2, so
  // everything from index 3 is erased.
  pid.erase(pid.find_last_not_of("\n") + 1);
  RunShell("kill -TERM " + pid);
  while (messages.size() < 6 && receive()) {
  }
  bool ended = Eventually([&] { return !ReadFile(home.File("exit")).empty(); });
  // A program that ignored the stop is killed, so that it does not outlive the test. The check of
  // ended comes after the listener and the network are closed, because a failed ASSERT returns at
  // once and would skip that.
  if (!ended) RunShell("kill -KILL " + pid);
  plat::NotifyListenerClose(listener);
  plat::NetCleanup();

  ASSERT_TRUE(ended);
  EXPECT_EQ(ReadFile(home.File("exit")), "0\n");
  ExpectStoppedRun(messages);
  std::string log = ReadFile(home.File("Network/Server.log"));
  EXPECT_NE(log.find("Service\tStarted"), std::string::npos) << log;
  EXPECT_NE(log.find("Service\tStopped"), std::string::npos) << log;
  // Run as a service, the program prints nothing; its reports go to the notify socket and the log.
  EXPECT_EQ(ReadFile(home.File("out")), "");
}

}  // namespace
