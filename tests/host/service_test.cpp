// The service host against a service manager of the test's own.
#include "host/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env/log.h"
#include "host/command_line.h"
#include "host/install.h"
#include "platform/file_lock.h"
#include "server/render_server.h"
#include "server/start_checks.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

using plat::ServiceHandle;
using plat::ServiceStatusRecord;

// The three handles differ, and the fakes compare what they receive with them, so a handle passed
// to the wrong call shows.
constexpr ServiceHandle kStatusHandle = 0x5151;
constexpr ServiceHandle kManagerHandle = 0x10;
constexpr ServiceHandle kServiceHandle = 0x20;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorAccessDenied = 5;

// One scripted answer to a status query; state counts only when the query succeeds.
struct Query {
  bool succeeds;
  uint32_t state;
};

// A service manager that records what it is asked and answers from a script.
struct FakeManager {
  // Guards the reports and the two handler fields, which the service thread and the thread that
  // sends controls both use. The condition variable wakes a stopped report that waits for handling
  // to become false.
  std::mutex lock;
  std::condition_variable changed;
  // As Wine does, a stopped report from another thread waits while a control
  // handler runs.
  bool handling = false;
  std::thread::id handlerThread;
  std::vector<ServiceStatusRecord> reports;
  std::vector<ServiceHandle> reportHandles;
  size_t refusedReport = 0;  // 1-based; 0 refuses none
  // What FakeRegister returns; a test sets 0 to make the registration fail.
  ServiceHandle registered = kStatusHandle;
  plat::ServiceControlFunction handler = nullptr;

  int dispatcherResult = 1;
  uint32_t dispatcherError = 0;
  bool dispatcherRunsService = false;
  std::string dispatcherName;
  plat::ServiceMainFunction dispatched = nullptr;

  // Tests compare the whole list, so a handle that is not closed, or closed too early, fails them
  // just as a missing call does.
  std::vector<std::string> calls;
  uint32_t managerError = 0;  // nonzero: the call fails with it
  uint32_t createError = 0;
  uint32_t openError = 0;
  uint32_t deleteError = 0;
  // When false, the stop control fails as it does for a service that is not running.
  bool controlAccepted = false;
  // Used up from the front, one entry for each status query.
  std::deque<Query> queries;
  std::vector<unsigned> sleeps;
  plat::ServiceDefinition definition{};
  plat::RestartPolicy restart{};
  bool restartGiven = false;
  int packageUnit = plat::kNoPackageUnit;
  std::string packageAskedFor;
  std::string binaryPath;
  std::string dependencies;

  // Returns a copy taken under the lock, so a test can go through it while the service thread adds
  // more.
  std::vector<ServiceStatusRecord> Reports() {
    std::lock_guard<std::mutex> guard(lock);
    return reports;
  }
};

// The fakes are plain functions without a context argument and reach the current test's manager
// through this pointer. The fixtures set it in SetUp and clear it in TearDown.
FakeManager* fake = nullptr;

int FakeDispatcher(const char* name, plat::ServiceMainFunction serviceMain) {
  fake->dispatcherName = name;
  fake->dispatched = serviceMain;
  // Runs the service body on the calling thread, so its reports and log entries are complete when
  // the dispatcher returns.
  if (fake->dispatcherRunsService) {
    char service[] = "KelvoServer";
    char* argv[] = {service, nullptr};
    serviceMain(1, argv);
  }
  // Set last, so that nothing the service body did can replace the error code the caller is about
  // to read.
  if (!fake->dispatcherResult) plat::SetLastErrorCode(fake->dispatcherError);
  return fake->dispatcherResult;
}

ServiceHandle FakeRegister(const char* name, plat::ServiceControlFunction handler) {
  EXPECT_STREQ(name, "KelvoServer");
  fake->handler = handler;
  return fake->registered;
}

int FakeSetStatus(ServiceHandle handle, const ServiceStatusRecord& status) {
  std::unique_lock<std::mutex> guard(fake->lock);
  // Holds back just a stopped report that comes from another thread while the handler runs. The
  // wait gives up the lock, so the handler's own reports and the end of Control get through. If
  // the handler itself waits for the service to finish, neither can go on, and after 10 seconds
  // that becomes a test failure instead of a hang. The report is recorded in either case.
  if (status.currentState == plat::kServiceStopped && fake->handling &&
      std::this_thread::get_id() != fake->handlerThread &&
      !fake->changed.wait_for(guard, std::chrono::seconds(10), [] { return !fake->handling; })) {
    ADD_FAILURE() << "the handler waits for a stopped report that waits for the handler";
  }
  fake->reports.push_back(status);
  fake->reportHandles.push_back(handle);
  // The report has been stored by now, so the size is its number counted from 1, and a refused
  // report still appears in the list. With refusedReport 0 nothing matches, as the size is at
  // least 1.
  return fake->reports.size() == fake->refusedReport ? 0 : 1;
}

// Sets the last error and returns 0, which means failure for the calls that return a handle and,
// after a cast, for those that return an int.
ServiceHandle Fails(uint32_t error) {
  plat::SetLastErrorCode(error);
  return 0;
}

ServiceHandle FakeOpenManager() {
  fake->calls.push_back("openManager");
  return fake->managerError ? Fails(fake->managerError) : kManagerHandle;
}

ServiceHandle FakeCreate(ServiceHandle manager, const plat::ServiceDefinition& definition) {
  EXPECT_EQ(manager, kManagerHandle);
  fake->calls.push_back("createService");
  // The structure holds pointers into the caller's storage. The path, the dependencies and the
  // restart policy are therefore copied below as well, so that checks made after the command has
  // returned do not rely on that storage.
  fake->definition = definition;
  fake->binaryPath = definition.binaryPath;
  fake->restartGiven = definition.restart != nullptr;
  if (fake->restartGiven) fake->restart = *definition.restart;
  // Keeps a null pointer apart from an empty string; the install test expects the empty string.
  fake->dependencies = definition.dependencies != nullptr ? definition.dependencies : "(null)";
  return fake->createError ? Fails(fake->createError) : kServiceHandle;
}

ServiceHandle FakeOpen(ServiceHandle manager, const char* name) {
  EXPECT_EQ(manager, kManagerHandle);
  fake->calls.push_back(std::string("openService ") + name);
  return fake->openError ? Fails(fake->openError) : kServiceHandle;
}

int FakeControl(ServiceHandle service, uint32_t control, ServiceStatusRecord& status) {
  EXPECT_EQ(service, kServiceHandle);
  fake->calls.push_back("controlService " + std::to_string(control));
  if (!fake->controlAccepted) return static_cast<int>(Fails(1062));
  // An accepted stop leaves the service stopping, and the caller has to learn the outcome through
  // the scripted queries.
  status = ServiceStatusRecord();
  status.currentState = plat::kServiceStopPending;
  return 1;
}

int FakeQuery(ServiceHandle service, ServiceStatusRecord& status) {
  EXPECT_EQ(service, kServiceHandle);
  fake->calls.push_back("queryStatus");
  // A script that runs out fails the test but still gives an answer, a failed query, which ends
  // the caller's polling. Calling front() on the empty deque would be undefined.
  if (fake->queries.empty()) ADD_FAILURE() << "more queries than scripted";
  Query next = fake->queries.empty() ? Query{false, 0} : fake->queries.front();
  if (!fake->queries.empty()) fake->queries.pop_front();
  if (!next.succeeds) return static_cast<int>(Fails(6));
  status = ServiceStatusRecord();
  status.currentState = next.state;
  return 1;
}

int FakeDelete(ServiceHandle service) {
  EXPECT_EQ(service, kServiceHandle);
  fake->calls.push_back("deleteService");
  return fake->deleteError ? static_cast<int>(Fails(fake->deleteError)) : 1;
}

int FakeClose(ServiceHandle handle) {
  // Writes down which kind of handle was closed, so the lists also check that the service is
  // closed before the manager.
  fake->calls.push_back("close " + std::string(handle == kManagerHandle ? "manager" : "service"));
  return 1;
}

// Recording the time instead of waiting lets the case with 30 polls finish at once, and the test
// can still check the intervals.
void FakeSleep(unsigned milliseconds) { fake->sleeps.push_back(milliseconds); }

int FakePackageUnit(const char* name, const char* binaryPath, plat::PackageUnit& unit) {
  EXPECT_STREQ(name, "KelvoServer");
  fake->packageAskedFor = binaryPath;
  // Both paths are filled in whatever the answer is. For kNoPackageUnit the expected output
  // mentions neither of them.
  std::snprintf(unit.path, sizeof unit.path, "%s", "/lib/systemd/system/KelvoServer.service");
  std::snprintf(unit.program, sizeof unit.program, "%s", "/opt/kelvo-server/kelvo-server");
  return fake->packageUnit;
}

plat::ServiceManagerApi FakeApi() {
  // The members are filled by position, so this order has to follow the order of the fields in
  // ServiceManagerApi.
  return plat::ServiceManagerApi{FakeDispatcher, FakeRegister, FakeSetStatus, FakeOpenManager,
                                 FakeCreate,     FakeOpen,     FakeControl,   FakeQuery,
                                 FakeDelete,     FakeClose,    FakeSleep,     FakePackageUnit};
}

// The system's text for an error, as the messages carry it.
std::string TextOf(uint32_t code) {
  // Builds the text the way the code under test does, through the last error, so the expected
  // messages carry the words of the system the test runs on.
  plat::SetLastErrorCode(code);
  char buffer[kPathMax];
  return SystemErrorText(buffer, kPathMax);
}

// Trace lines of the code under test. A line that contains the gate's text
// waits until the gate is opened, so a test can hold a thread at that point.
// The control handler, called as the dispatcher calls it.
void Control(uint32_t control) {
  {
    // The flag and the thread id are set before the handler starts, since FakeSetStatus needs both
    // to tell the handler's own reports from those of the service thread.
    std::lock_guard<std::mutex> guard(fake->lock);
    fake->handling = true;
    fake->handlerThread = std::this_thread::get_id();
  }
  // Called with the lock released: the handler's reports take the same lock in FakeSetStatus, and
  // a std::mutex cannot be locked twice by one thread.
  ServiceControlHandler(control);
  {
    // Changing the flag under the lock and notifying afterwards makes sure that a report about to
    // wait does not miss the change.
    std::lock_guard<std::mutex> guard(fake->lock);
    fake->handling = false;
  }
  fake->changed.notify_all();
}

// Collects the lines and controls one gate: Close names the text to stop at, WaitUntilHeld tells
// the test that a thread has arrived there, and Open lets it go on. The sinks are plain functions
// and find the object through a static pointer, so one instance at a time receives lines.
class GatedLog {
 public:
  // Two of the sinks share Line, so what goes to either ends up in the one list that Traced and
  // Count search.
  GatedLog() { current = this; SetLogSinks(LogSinks{Line, Line, Time}); }
  // This object does not take its sinks out again. With current null, Line returns before it
  // touches the object that is gone.
  ~GatedLog() { current = nullptr; }

  void Close(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    gate_ = text;
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Until a thread waits at the gate.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> guard(lock_);
    // held_ is not reset once set, so a thread that reached the gate before this call counts too.
    // False means that 30 seconds passed without one.
    return changed_.wait_for(guard, std::chrono::seconds(30), [this] { return held_; });
  }
  bool Traced(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Compares whole lines, newline included, where Traced looks for a part of a line. That is why
  // the texts passed here end in "\n".
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const std::string& each : lines_) n += each == line ? 1 : 0;
    return n;
  }

 private:
  static void Line(const char* text) {
    // Logging must leave the caller's last error alone where it matters; a
    // sink that changes it shows whether it does.
    plat::SetLastErrorCode(77);
    GatedLog* log = current;
    if (log == nullptr) return;
    std::unique_lock<std::mutex> guard(log->lock_);
    // Stored before the gate is checked, so Traced already finds the line while its thread is
    // held. The wait releases the lock, which lets other threads log and lets Open in.
    log->lines_.emplace_back(text);
    if (!log->open_ && log->lines_.back().find(log->gate_) != std::string::npos) {
      log->held_ = true;
      log->changed_.notify_all();
      log->changed_.wait(guard, [log] { return log->open_; });
    }
  }
  static void Time(plat::LocalTime& out) { out = LogCapture::fixedTime; }

  static GatedLog* current;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string gate_;
  bool open_ = true;
  bool held_ = false;
};
GatedLog* GatedLog::current = nullptr;

template <typename Predicate>
bool Eventually(Predicate done) {
  // 30000 rounds with a sleep of at least 1 ms give the condition 30 seconds or more; on success
  // the loop ends at the first round that sees it.
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// state, checkpoint, wait hint, controls accepted
struct Report {
  uint32_t state, checkPoint, waitHint, controls;
  bool operator==(const Report& o) const {
    return state == o.state && checkPoint == o.checkPoint && waitHint == o.waitHint &&
           controls == o.controls;
  }
};
// Lets a failed comparison print the numbers, such as {2,1,3000,0} for the first start report.
std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.state << "," << r.checkPoint << "," << r.waitHint << "," << r.controls
             << "}";
}

// A start sends two pending reports with checkpoints 1 and 2, a wait hint of 3000 and no controls
// accepted. The settled states, running (4) and stopped (1), carry checkpoint 0, no hint and
// accepted controls.
const Report kStart1{2, 1, 3000, 0};
const Report kStart2{2, 2, 3000, 0};
const Report kRunning{4, 0, 0, 5};
const Report kStopped{1, 0, 0, 5};

// One run's world: settings directory, log, service manager and library.
struct Scene {
  // Members are built in this order and destroyed in reverse, so the directory exists before paths
  // takes its name and is still there when the log, the paths and the manager go.
  TempDir dir;
  GatedLog log;
  ScopedPaths paths{dir.path()};
  FakeManager manager;
  FakeComm* comm = nullptr;  // the server owns it: gone with the server
};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host keeps its state from one run to the next, the checkpoint counter included. The
    // expected lists start at checkpoint 1 and need this reset.
    ResetServiceHost();
    scene_.reset(new Scene());
    fake = &scene_->manager;
    SetServiceManagerApi(FakeApi());
    SetServiceServerSystem(FakeCommSystem());
    scene_->comm = InstallFakeComm();
    debugLevel = 255;
  }
  void TearDown() override {
    // The reset comes first, while the fakes and the scene that it may still use exist. The
    // pointer to the manager is cleared before the scene that contains it is destroyed.
    ResetServiceHost();
    RemoveFakeComm();
    SetServiceManagerApi(plat::SystemServiceManager());
    fake = nullptr;
    scene_.reset();
  }
  // For tests that go through a table: each row gets a new directory, log and manager and a reset
  // host. gtest has already called SetUp once, so TearDown has to come first.
  void Fresh() {
    TearDown();
    SetUp();
  }

  GatedLog& log() { return scene_->log; }
  FakeManager& manager() { return scene_->manager; }
  FakeComm* comm() { return scene_->comm; }

  void WriteSettings() {
    WriteFile(scene_->dir.File("Server.ini"),
              "[Network Configuration]\nVersion=110\nManager=manager.farm\nPort=1700\n"
              "[Debug]\nLevel=2\n");
  }

  std::vector<Report> Reports() {
    std::vector<Report> out;
    for (const ServiceStatusRecord& r : manager().Reports()) {
      // The service type is the same in all reports, so it is checked here and left out of Report.
      EXPECT_EQ(r.serviceType, 0x110u);
      out.push_back(Report{r.currentState, r.checkPoint, r.waitHint, r.controlsAccepted});
    }
    return out;
  }

  // The win32 and the service-specific exit code of each report.
  std::vector<std::pair<uint32_t, uint32_t>> ExitCodes() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const ServiceStatusRecord& r : manager().Reports()) {
      out.emplace_back(r.win32ExitCode, r.serviceSpecificExitCode);
    }
    return out;
  }

  // The service's own entries of the log file, without their time stamps.
  std::vector<std::string> Events() {
    // The beginnings of the entries that the host writes. The server inside the service logs to
    // the same file, and its entries are dropped so that the expected lists hold the host's part
    // alone.
    static const char* const kOwn[] = {"Service\t", "Failed", "SetServiceStatus()",
                                       "Server.ini not found"};
    std::vector<std::string> events;
    std::string text = ReadFile(scene_->dir.File("Server.log"));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // A last line without a newline is still read; at then passes the end of the text and the
      // loop stops.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The time stamp and its space take 20 characters, so a shorter line is not an entry, and
      // substr below would throw for it.
      if (line.size() < 20) continue;
      line = line.substr(20);
      for (const char* own : kOwn) {
        // rfind with position 0 matches at the start of the line only. None of the four texts
        // begins another, so a line is added at most once.
        if (line.rfind(own, 0) == 0) events.push_back(line);
      }
    }
    return events;
  }

  bool Served() {
    // This line comes after the service has reported itself running and marks the serve loop, so a
    // stop sent once it is seen meets a serving server.
    return Eventually([this] { return log().Traced("Starting TCP Server"); });
  }

  // Runs the service until it serves and stops it with control.
  void RunAndStop(uint32_t control, bool interrogateWhileRunning = false) {
    // ServiceMain returns only when the service has ended, so it gets a thread of its own while
    // this one sends the controls.
    std::thread service(RunServiceMain);
    bool served = Served();
    // An expectation and not an assertion, because an early return would destroy a thread that is
    // not joined, and that terminates the process. If the service does not serve, no stop is sent
    // either.
    EXPECT_TRUE(served);
    EXPECT_EQ(manager().handler, &ServiceControlHandler);
    if (interrogateWhileRunning) Control(plat::kServiceControlInterrogate);
    if (served) Control(control);
    service.join();
  }

  static void RunServiceMain() {
    char name[] = "KelvoServer";
    char* argv[] = {name, nullptr};
    ServiceMain(1, argv);
  }

  LogCapture capture_;
  std::unique_ptr<Scene> scene_;
};

TEST_F(ServiceHostTest, NormalRunReportsItsStatesAndCheckpoints) {
  struct Case {
    uint32_t stopControl;
    bool interrogateWhileRunning;
    std::vector<Report> reports;
  };
  // The checkpoints go on from the 2 of the start: the stop first reports 3 with a wait hint, then
  // the handler's closing report takes 4 with none.
  const Report stopPending3{3, 3, 3000, 0};
  const Report handlerReport4{3, 4, 0, 0};
  // The handler's own report always comes before the final one.
  const Case cases[] = {
      {plat::kServiceControlStop, false,
       {kStart1, kStart2, kRunning, stopPending3, handlerReport4, kStopped}},
      {plat::kServiceControlShutdown, false,
       {kStart1, kStart2, kRunning, stopPending3, handlerReport4, kStopped}},
      // A settled state's report takes no checkpoint.
      {plat::kServiceControlStop, true,
       {kStart1, kStart2, kRunning, kRunning, stopPending3, handlerReport4, kStopped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopControl);
    Fresh();
    WriteSettings();
    RunAndStop(c.stopControl, c.interrogateWhileRunning);

    EXPECT_EQ(Reports(), c.reports);
    // A normal stop leaves both exit codes at 0 in all of its reports.
    EXPECT_EQ(ExitCodes(), (std::vector<std::pair<uint32_t, uint32_t>>(c.reports.size(), {0, 0})));
    for (ServiceHandle handle : manager().reportHandles) EXPECT_EQ(handle, kStatusHandle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"Service\tStarted", "Service\tStopped"}));
    // The library went with the server; its release is traced once.
    EXPECT_EQ(log().Count("SRV: Closing TCP Server\n"), 1);
  }
}

TEST_F(ServiceHostTest, ASecondStopFindsNoServerAndOnlyReports) {
  WriteSettings();
  RunAndStop(plat::kServiceControlStop);
  int shutdowns = log().Count("SRV: Server Shutdown\n");
  size_t reports = Reports().size();

  // Called directly and not through Control, as the service thread has ended and no report can be
  // waiting for the handler.
  ServiceControlHandler(plat::kServiceControlStop);
  std::vector<Report> after = Reports();
  ASSERT_EQ(after.size(), reports + 2);
  // The counter was left at 4 by the first stop, so the two new reports take 5 and 6. The
  // unchanged number of shutdown lines shows that there was no server left to shut down.
  EXPECT_EQ(after[reports], (Report{3, 5, 3000, 0}));
  EXPECT_EQ(after[reports + 1], (Report{3, 6, 0, 0}));
  EXPECT_EQ(log().Count("SRV: Server Shutdown\n"), shutdowns);
}

// The service reports itself running only once it listens, from inside
// Run: a stop that comes at once still ends it, with no failure to report.
TEST_F(ServiceHostTest, AStopAsSoonAsTheServiceRunsEndsItWithoutAFailure) {
  WriteSettings();
  // Held after SERVICE_RUNNING was reported, before the serve loop.
  log().Close("Service\tStarted");
  std::thread service(RunServiceMain);
  ASSERT_TRUE(log().WaitUntilHeld());
  EXPECT_TRUE(log().Traced("Launching UDP Thread"));
  EXPECT_FALSE(log().Traced("Starting TCP Server"));
  // The stop waits for the serve loop, which the gate holds back.
  std::thread stop([] { Control(plat::kServiceControlStop); });
  // The gate opens only after the shutdown has begun, which puts the stop ahead of the serve loop
  // in every run instead of leaving the order to chance.
  EXPECT_TRUE(Eventually([this] { return log().Traced("SRV: Server Shutdown\n"); }));
  log().Open();
  stop.join();
  service.join();

  // The same six reports as in a normal run, with all codes 0: the early stop neither loses the
  // final report nor turns into a failed start.
  EXPECT_EQ(Reports(), (std::vector<Report>{kStart1, kStart2, kRunning, {3, 3, 3000, 0},
                                            {3, 4, 0, 0}, kStopped}));
  EXPECT_EQ(ExitCodes(), (std::vector<std::pair<uint32_t, uint32_t>>(6, {0, 0})));
  EXPECT_EQ(log().Count("SRV: Closing TCP Server\n"), 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{"Service\tStarted", "Service\tStopped"}));
}

// The system log sink is a plain function, so its lines go to a variable outside the fixture,
// which the test clears for each case.
std::vector<std::string> systemLogLines;
void NoteSystemLog(const char* text) { systemLogLines.emplace_back(text); }

// How a case leaves the Network folder before the start.
enum class Folder { kFine, kHeld, kTempIsAFile };

TEST_F(ServiceHostTest, FailedStartReportsStoppedTwiceWithItsCauseAndKeepsTheServer) {
  struct Case {
    const char* name;
    bool settings;
    Folder folder;
    // The fake library succeeds with 1 here, while the three results below mean success with 0.
    int initResult;
    int resolveResult;
    int createResult;
    int listenResult;
    // Expected in two places: as the service-specific exit code of the last two reports and as the
    // return value of RunServiceDispatcher.
    uint32_t cause;
    std::vector<std::string> events;
    const char* said;  // in the trace lines and the system log; null: nothing
  };
  // Every failure shows before the service reports itself running.
  const std::vector<Report> reports = {kStart1, kStart2, kStopped, kStopped};
  // Each row breaks one thing and lets the others succeed, so the cause it expects can come from
  // that one alone. With the port taken, for example, createResult is 10048, the other results are
  // good, and the cause is 5.
  const Case cases[] = {
      {"settings missing", false, Folder::kFine, 1, 0, 0, 0, 2,
       {"Server.ini not found. Aborting service.", "Service\tStopped"}, nullptr},
      {"library fails", true, Folder::kFine, 0, 0, 0, 0, 3,
       {"Failed to initialize server", "Service\tStopped"}, nullptr},
      {"manager unresolved", true, Folder::kFine, 1, 1, 0, 0, 4,
       {"Failed to initialize server", "Service\tStopped"}, nullptr},
      {"port taken", true, Folder::kFine, 1, 0, 10048, 0, 5, {"Service\tStopped"}, nullptr},
      {"listener refused", true, Folder::kFine, 1, 0, 0, 1, 8, {"Service\tStopped"}, nullptr},
      {"folder in use", true, Folder::kHeld, 1, 0, 0, 0, 7, {"Service\tStopped"},
       "is in use by another server"},
      {"Temp cannot be made", true, Folder::kTempIsAFile, 1, 0, 0, 0, 9, {"Service\tStopped"},
       "cannot be written (Temp: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    systemLogLines.clear();
    SetSystemLogSink(NoteSystemLog);
    if (c.settings) WriteSettings();
    plat::FileLock held;
    uint32_t holder = 0;
    // The test takes the folder's lock itself, as another server would, and keeps it until the
    // service has run.
    if (c.folder == Folder::kHeld) {
      ASSERT_EQ(plat::TakeFileLock(scene_->dir.File(kFolderLockName).c_str(), held, holder),
                plat::kFileLockTaken);
    }
    // An ordinary file with the name of the folder keeps the directory from being created.
    if (c.folder == Folder::kTempIsAFile) WriteFile(scene_->dir.File("Temp"), "");
    comm()->initResult = c.initResult;
    comm()->resolveResult = c.resolveResult;
    comm()->createResult = c.createResult;
    comm()->listenResult = c.listenResult;
    // The start goes through the dispatcher because the cause must also come back as its return
    // value. The fake runs the body before it returns, so the reports can be checked right after
    // the call.
    manager().dispatcherRunsService = true;
    uint32_t failed = 0;
    // The Linux service exits with it, so systemd sees the failure.
    EXPECT_EQ(RunServiceDispatcher(failed), static_cast<int>(c.cause));
    plat::ReleaseFileLock(held);
    SetSystemLogSink(nullptr);

    EXPECT_EQ(Reports(), reports);
    std::vector<std::pair<uint32_t, uint32_t>> codes(reports.size(), {0, 0});
    // The Win32 code only says that a service-specific code applies; the cause itself stands in
    // the second field. Both stopped reports carry the pair, and the two start reports before them
    // keep zeros.
    codes[codes.size() - 1] = {plat::kErrorServiceSpecificError, c.cause};
    codes[codes.size() - 2] = codes.back();
    EXPECT_EQ(ExitCodes(), codes);
    EXPECT_EQ(Events(), c.events);
    EXPECT_FALSE(log().Traced("Starting TCP Server"));
    EXPECT_FALSE(log().Traced("Launching UDP Thread"));
    if (c.said != nullptr) {
      EXPECT_TRUE(log().Traced(c.said));
      ASSERT_EQ(systemLogLines.size(), 1u);
      EXPECT_NE(systemLogLines[0].find(c.said), std::string::npos) << systemLogLines[0];
      EXPECT_NE(systemLogLines[0].find(scene_->dir.path()), std::string::npos);
    } else {
      EXPECT_EQ(systemLogLines, std::vector<std::string>{});
    }
    // Left for the end of the process; a later stop destroys it once. A
    // start that found its folder taken made none.
    EXPECT_EQ(log().Count("SRV: Server Shutdown\n"), 0);
    ServiceControlHandler(plat::kServiceControlStop);
    EXPECT_EQ(log().Count("SRV: Server Shutdown\n"), c.folder == Folder::kHeld ? 0 : 1);
  }
}

TEST_F(ServiceHostTest, RefusedReportsAreLogged) {
  WriteSettings();
  // The first report refused: the body is not run.
  manager().refusedReport = 1;
  RunServiceMain();
  // The fake stores a report before it refuses it, so the refused start report is listed, followed
  // directly by the stopped one.
  EXPECT_EQ(Reports(), (std::vector<Report>{kStart1, kStopped}));
  EXPECT_EQ(Events(), std::vector<std::string>{"SetServiceStatus()\twent kabonga..."});
  EXPECT_FALSE(log().Traced("Server Shutdown"));

  // Any other refused: the service goes on.
  struct Case {
    size_t refused;
    std::vector<std::string> events;
  };
  // The six reports of a run are two for the start, running, two for the stop, and stopped.
  // Refusing the third puts the complaint before "Started", and refusing the sixth puts it after
  // "Stopped".
  const Case cases[] = {
      {3, {"SetServiceStatus()\twent kabonga...", "Service\tStarted", "Service\tStopped"}},
      {6, {"Service\tStarted", "Service\tStopped", "SetServiceStatus()\twent kabonga..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    Fresh();
    WriteSettings();
    manager().refusedReport = c.refused;
    RunAndStop(plat::kServiceControlStop);
    EXPECT_EQ(Reports().size(), 6u);
    EXPECT_EQ(Events(), c.events);
  }
}

TEST_F(ServiceHostTest, WithoutAControlHandlerNothingIsReported) {
  WriteSettings();
  // Without a status handle there is nothing to report through, so the service must end before its
  // body starts.
  manager().registered = 0;
  RunServiceMain();
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(log().Traced("Server Shutdown"));
}

TEST_F(ServiceHostTest, ReportsFollowTheRecordsRules) {
  struct Step {
    bool interrogate;  // else a report of state with wait hint 1234
    uint32_t state;
    Report expected;
  };
  // Pending states take the next checkpoint, interrogated ones too; settled
  // ones take 0 and leave the counter alone.
  const Step steps[] = {
      {false, plat::kServiceStartPending, {2, 1, 1234, 0}},
      {true, 0, {2, 2, 0, 0}},
      {false, plat::kServiceRunning, {4, 0, 1234, 5}},
      {true, 0, {4, 0, 0, 5}},
      {false, plat::kServiceStopPending, {3, 3, 1234, 0}},
      {true, 0, {3, 4, 0, 0}},
      {false, plat::kServiceStopped, {1, 0, 1234, 5}},
      {true, 0, {1, 0, 0, 5}},
      {false, plat::kServiceStartPending, {2, 5, 1234, 0}},
  };
  // One counter serves all the states: the pending steps take 1, 2, 3, 4 and at last 5, although
  // running and stopped show 0 in between. An interrogation repeats the current state with a wait
  // hint of 0 in place of the 1234.
  for (const Step& step : steps) {
    if (step.interrogate) {
      ServiceControlHandler(plat::kServiceControlInterrogate);
    } else {
      EXPECT_EQ(ReportServiceStatus(step.state, 0, 1234), 1);
    }
    ServiceStatusRecord last = manager().Reports().back();
    EXPECT_EQ((Report{last.currentState, last.checkPoint, last.waitHint, last.controlsAccepted}),
              step.expected);
  }
  // One more than the reports so far is the number of the next one, so exactly that report is
  // refused. The 0 must reach the caller, and the refusal must be logged.
  manager().refusedReport = manager().Reports().size() + 1;
  EXPECT_EQ(ReportServiceStatus(plat::kServiceRunning, 0, 0), 0);
  EXPECT_EQ(Events(), std::vector<std::string>{"SetServiceStatus()\twent kabonga..."});
}

TEST_F(ServiceHostTest, DispatcherFailureKeepsItsErrorCode) {
  struct Case {
    int dispatcherResult;
    uint32_t error;
  };
  const Case cases[] = {
      {0, kErrorFailedServiceControllerConnect}, {0, kErrorAccessDenied}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    manager().dispatcherResult = c.dispatcherResult;
    manager().dispatcherError = c.error;
    // A value that none of the error codes has, so the check after a successful call shows that
    // the argument was left untouched.
    uint32_t failed = 12345;
    // The log sink changes the last error: the code must be kept before.
    EXPECT_EQ(RunServiceDispatcher(failed), c.dispatcherResult ? 0 : -1);
    EXPECT_EQ(failed, c.dispatcherResult ? 12345u : c.error);
    EXPECT_EQ(manager().dispatcherName, "KelvoServer");
    EXPECT_EQ(manager().dispatched, &ServiceMain);
  }
  // Two of the three cases fail, and each adds one entry; the successful one adds none.
  EXPECT_EQ(Events(), (std::vector<std::string>{"Failed to start", "Failed to start"}));
}

TEST_F(ServiceHostTest, WithoutArgumentsTheEntryPointFallsBackToConsoleOn1063) {
  struct Case {
    int dispatcherResult;
    uint32_t error;
    int exitCode;
    bool console;
  };
  const Case cases[] = {
      {0, kErrorFailedServiceControllerConnect, 0, true},
      {0, kErrorAccessDenied, -1, false},
      {1, 0, 0, false},
  };
  // The console action is a lambda without captures, which can use a static variable but not a
  // local one.
  static bool consoleRan;
  // Only the console is replaced. RunServiceDispatcher is the host's own function on top of the
  // fake manager, so the error code takes the whole way from the manager through the dispatcher to
  // ServerMain.
  SetHostActions(HostActions{[] {
                               consoleRan = true;
                               return 0;
                             },
                             InstallOption, RemoveService,
                             RunServiceDispatcher});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    consoleRan = false;
    manager().dispatcherResult = c.dispatcherResult;
    manager().dispatcherError = c.error;
    char name[] = "srv";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(ServerMain(1, argv), c.exitCode);
    EXPECT_EQ(consoleRan, c.console);
  }
  SetHostActions(DefaultHostActions());
}

// Installing and removing run on the calling thread and start no service body, so this fixture
// needs just the fake manager and a module path, without the scene of the host tests.
class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &manager_;
    SetServiceManagerApi(FakeApi());
    // The folder name contains a space, which is what makes the quotes around the registered path
    // matter.
    std::snprintf(paths_.layout.modulePath, kPathMax, "%s", "C:\\Render Farm\\srv.exe");
  }
  void TearDown() override {
    SetServiceManagerApi(plat::SystemServiceManager());
    fake = nullptr;
  }
  // Returns what the command printed and hands its exit code back through result, so one call
  // gives a test both.
  template <typename Command>
  std::string Printed(Command command, int& result) {
    testing::internal::CaptureStdout();
    result = command();
    return testing::internal::GetCapturedStdout();
  }

  ScopedPaths paths_;
  FakeManager manager_;
};

TEST_F(ServiceCommandTest, InstallCreatesTheServiceOnce) {
  struct Case {
    const char* name;
    uint32_t managerError;
    uint32_t createError;
    std::string printed;
    int result;
    std::vector<std::string> calls;
  };
  // What was opened is closed again, the service before the manager. A failed creation closes the
  // manager alone, and a failed connection closes nothing.
  const Case cases[] = {
      {"created", 0, 0, "Kelvo Network Renderer Server\tinstalled.\n", 0,
       {"openManager", "createService", "close service", "close manager"}},
      {"exists", 0, kErrorServiceExists,
       "CreateService failed.\n" + TextOf(kErrorServiceExists) + "\n", 1,
       {"openManager", "createService", "close manager"}},
      {"no manager", kErrorAccessDenied, 0,
       "Connection to service\tcontrol failed\n" + TextOf(kErrorAccessDenied) + "\n", 1,
       {"openManager"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.calls.clear();
    manager_.managerError = c.managerError;
    manager_.createError = c.createError;
    // Neither 0 nor 1, so a result that was not stored would show.
    int result = -7;
    EXPECT_EQ(Printed(InstallService, result), c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(manager_.calls, c.calls);
  }
  // Filled in by the second case: the last one fails at the manager and does not reach FakeCreate.
  const plat::ServiceDefinition& d = manager_.definition;
  EXPECT_STREQ(d.name, "KelvoServer");
  EXPECT_STREQ(d.displayName, "Kelvo Network Renderer Server");
  EXPECT_EQ(d.access, 0xF01FFu);
  EXPECT_EQ(d.serviceType, 0x110u);
  EXPECT_EQ(d.startType, 2u);
  EXPECT_EQ(d.errorControl, 1u);
  EXPECT_EQ(manager_.binaryPath, "\"C:\\Render Farm\\srv.exe\"");
  EXPECT_EQ(d.loadOrderGroup, nullptr);
  EXPECT_EQ(manager_.dependencies, "");
  EXPECT_EQ(d.account, nullptr);
  EXPECT_EQ(d.password, nullptr);
  // Restarted 10 s after a failure, not after the start that found no
  // Server.ini; failures a day apart count as first ones.
  ASSERT_TRUE(manager_.restartGiven);
  EXPECT_EQ(manager_.restart.delaySeconds, 10u);
  // 2 is the cause that a start without Server.ini reports in the failed-start test, so the policy
  // and that code have to change together.
  EXPECT_EQ(manager_.restart.preventedExitCode, 2u);
  EXPECT_EQ(manager_.restart.resetSeconds, 86400u);
}

// Where a package's unit governs the service (Linux), the manager acts on it
// when it starts this program; for another copy the operator is sent to
// systemctl and nothing is asked of the manager.
TEST_F(ServiceCommandTest, APackagesUnitIsUsedForThisProgramAndLeftAloneForAnother) {
  const std::string x = "Kelvo Network Renderer Server";
  const std::string unit = "/lib/systemd/system/KelvoServer.service";
  // The sentence that both commands print for another program's unit; each adds its own closing
  // line to it in the table.
  const std::string elsewhere = "The package's unit " + unit +
                                " starts /opt/kelvo-server/kelvo-server, not this program: "
                                "use systemctl for it.\n";
  struct Case {
    const char* name;
    // A function pointer lets one loop run both InstallService and RemoveService.
    int (*command)();
    int packageUnit;
    std::string printed;
    int result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"install, this program", InstallService, plat::kPackageUnitOfThisProgram,
       x + "\tinstalled.\nThe package's unit " + unit +
           " is enabled: systemctl start KelvoServer starts it.\n",
       0, {"openManager", "createService", "close service", "close manager"}},
      {"install, another program", InstallService, plat::kPackageUnitOfAnotherProgram,
       elsewhere + "Service not installed.\n", 1, {}},
      {"remove, this program", RemoveService, plat::kPackageUnitOfThisProgram,
       x + " removed.\nThe package's unit " + unit + " is disabled; the package keeps it.\n", 0,
       {"openManager", "openService KelvoServer", "controlService 1", "deleteService",
        "close service", "close manager"}},
      {"remove, another program", RemoveService, plat::kPackageUnitOfAnotherProgram,
       elsewhere + "Service not removed.\n", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.calls.clear();
    manager_.packageUnit = c.packageUnit;
    int result = -7;
    EXPECT_EQ(Printed(c.command, result), c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(manager_.calls, c.calls);
    // The lookup gets the path in quotes, the same form that the install test finds in the service
    // definition.
    EXPECT_EQ(manager_.packageAskedFor, "\"C:\\Render Farm\\srv.exe\"");
  }
}

// pending polls that find the service stopping, then the last one.
std::deque<Query> Polls(size_t pending, Query last) {
  // Polls(29, last) gives 30 answers, as many as the wait allows, so last decides the case at the
  // very end of the wait.
  std::deque<Query> polls(pending, Query{true, plat::kServiceStopPending});
  polls.push_back(last);
  return polls;
}

// Builds the calls of a removal with the given number of polls. When the service is not deleted,
// just that one call is missing; both handles are closed all the same.
std::vector<std::string> PollCalls(size_t polls, bool deleted) {
  std::vector<std::string> calls = {"openManager", "openService KelvoServer",
                                    "controlService 1"};
  calls.insert(calls.end(), polls, "queryStatus");
  if (deleted) calls.push_back("deleteService");
  calls.push_back("close service");
  calls.push_back("close manager");
  return calls;
}

TEST_F(ServiceCommandTest, RemoveStopsAServiceThatRunsThenDeletesIt) {
  const uint32_t pending = plat::kServiceStopPending, stopped = plat::kServiceStopped,
                 running = plat::kServiceRunning;
  const std::string x = "Kelvo Network Renderer Server";
  struct Case {
    const char* name;
    uint32_t managerError, openError, deleteError;
    // Goes into controlAccepted. For a service that is not running the stop is refused, and it is
    // deleted without a poll.
    bool running;
    std::deque<Query> queries;
    std::string printed;
    int result;
    size_t sleeps;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> notRunning = {"openManager", "openService KelvoServer",
                                               "controlService 1", "deleteService",
                                               "close service", "close manager"};
  // Each poll prints a dot and sleeps once, so pending, pending, stopped gives three of both. A
  // service that runs again, or a failed query, ends the polling with "failed to stop" and is
  // deleted nevertheless. After 30 answers that all say pending the service stays installed and
  // the command returns kRemoveGaveUpWaiting.
  const Case cases[] = {
      {"not running", 0, 0, 0, false, {}, x + " removed.\n", 0, 0, notRunning},
      {"stops in its third second", 0, 0, 0, true,
       {{true, pending}, {true, pending}, {true, stopped}},
       "Stopping " + x + "...\n" + x + " stopped.\n" + x + " removed.\n", 0, 3,
       {"openManager", "openService KelvoServer", "controlService 1", "queryStatus",
        "queryStatus", "queryStatus", "deleteService", "close service", "close manager"}},
      {"stops at once", 0, 0, 0, true, {{true, stopped}},
       "Stopping " + x + ".\n" + x + " stopped.\n" + x + " removed.\n", 0, 1,
       {"openManager", "openService KelvoServer", "controlService 1", "queryStatus",
        "deleteService", "close service", "close manager"}},
      {"runs again", 0, 0, 0, true, {{true, pending}, {true, running}},
       "Stopping " + x + "..\n" + x + " failed to stop.\n" + x + " removed.\n", 0, 2,
       {"openManager", "openService KelvoServer", "controlService 1", "queryStatus",
        "queryStatus", "deleteService", "close service", "close manager"}},
      {"query fails", 0, 0, 0, true, {{false, 0}},
       "Stopping " + x + ".\n" + x + " failed to stop.\n" + x + " removed.\n", 0, 1,
       {"openManager", "openService KelvoServer", "controlService 1", "queryStatus",
        "deleteService", "close service", "close manager"}},
      // The wait is bounded: 30 polls, one a second.
      {"stops in its thirtieth second", 0, 0, 0, true, Polls(29, {true, stopped}),
       "Stopping " + x + std::string(30, '.') + "\n" + x + " stopped.\n" + x + " removed.\n",
       0, 30, PollCalls(30, true)},
      {"stuck stopping", 0, 0, 0, true, Polls(29, {true, pending}),
       "Stopping " + x + std::string(30, '.') + "\n" + x +
           " did not stop within 30 seconds. Service not removed.\n",
       kRemoveGaveUpWaiting, 30, PollCalls(30, false)},
      {"missing", 0, kErrorServiceDoesNotExist, 0, false, {},
       "Open Service\tfailed:\n" + TextOf(kErrorServiceDoesNotExist) + "\n", 1, 0,
       {"openManager", "openService KelvoServer", "close manager"}},
      {"not deleted", 0, 0, kErrorAccessDenied, false, {},
       "Delete\tService failed:\n" + TextOf(kErrorAccessDenied) + "\n", 1, 0, notRunning},
      {"no manager", kErrorAccessDenied, 0, 0, false, {},
       "Connection to service\tcontrol failed\n" + TextOf(kErrorAccessDenied) + "\n", 1, 0,
       {"openManager"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.calls.clear();
    manager_.sleeps.clear();
    manager_.managerError = c.managerError;
    manager_.openError = c.openError;
    manager_.deleteError = c.deleteError;
    manager_.controlAccepted = c.running;
    manager_.queries = c.queries;
    int result = -7;
    EXPECT_EQ(Printed(RemoveService, result), c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(manager_.calls, c.calls);
    // Checks the number and the length of the sleeps together: c.sleeps entries of 1000 ms, or an
    // empty list where no poll is expected.
    EXPECT_EQ(manager_.sleeps, std::vector<unsigned>(c.sleeps, 1000u));
    // An answer left in the script would mean that the polling ended too early.
    EXPECT_TRUE(manager_.queries.empty());
  }
}

}  // namespace
