#include "host/service.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "env/log.h"
#include "env/paths.h"
#include "host/command_line.h"
#include "platform/mutex.h"
#include "server/render_server.h"
#include "server/start_checks.h"
#include "server/start_failure.h"

namespace {

constexpr uint32_t kPendingWaitHint = 3000;
constexpr uint32_t kAcceptedWhileSettled =
    plat::kServiceAcceptStop | plat::kServiceAcceptShutdown;

plat::ServiceManagerApi api = plat::SystemServiceManager();

std::atomic<plat::ServiceHandle> statusHandle{0};

// The service thread and the control handler both report and both reach the
// server, so the record, the counter and the server are kept under one lock.
plat::Mutex serviceLock;
plat::ServiceStatusRecord serviceStatus GUARDED_BY(serviceLock);
uint32_t nextCheckPoint GUARDED_BY(serviceLock) = 1;
RenderServer* serviceServer GUARDED_BY(serviceLock) = nullptr;
ServerSystem serverSystem GUARDED_BY(serviceLock) = ServerSystem::Real();
// Who still holds the server: serviceServer, and RunService until it has left
// Run. The last to let go destroys it, so a stop never destroys a server that
// RunService is about to run or is still running.
int serverHolders GUARDED_BY(serviceLock) = 0;
// Control handlers under way. The system may hold a stopped report until the
// handler has returned (Wine does), so no lock is held while a report is
// handed over, and a stopped report waits for the handlers instead: it is
// then always the last report the manager gets.
int handlersRunning GUARDED_BY(serviceLock) = 0;
plat::CondVar handlersDone;
// Held while a report other than stopped is handed over (SendInOrder).
plat::Mutex sendLock ACQUIRED_BEFORE(serviceLock);
// Why the start failed; kNone while it has not. The stopped reports carry it
// and the dispatcher's caller exits with it.
StartFailure serviceFailure GUARDED_BY(serviceLock) = StartFailure::kNone;

plat::ServiceStatusRecord RecordLocked(uint32_t state, uint32_t exitCode, uint32_t waitHint)
    REQUIRES(serviceLock) {
  bool pending = state == plat::kServiceStartPending ||
                 state == plat::kServiceStopPending;
  serviceStatus.controlsAccepted = pending ? 0 : kAcceptedWhileSettled;
  serviceStatus.currentState = state;
  serviceStatus.win32ExitCode = exitCode;
  serviceStatus.waitHint = waitHint;
  bool settled = state == plat::kServiceRunning || state == plat::kServiceStopped;
  serviceStatus.checkPoint = settled ? 0 : nextCheckPoint++;
  return serviceStatus;
}

int Send(const plat::ServiceStatusRecord& status) {
  return api.setStatus(statusHandle.load(), status);
}

void ComplainIfRefused(int accepted) {
  if (!accepted) LogEvent(kEventError, "SetServiceStatus()\twent kabonga...");
}

// RunService lets go of the server it created.
void LeaveServer(RenderServer* server) {
  bool last;
  {
    plat::MutexLock guard(serviceLock);
    last = --serverHolders == 0;
  }
  if (last) delete server;
}

void Flush() { std::fflush(stdout); }

// The local service control manager, or 0 once the failure has been said.
plat::ServiceHandle OpenManagerOrSay() {
  plat::ServiceHandle manager = api.openManager();
  if (manager == 0) {
    std::printf("Connection to service\tcontrol failed\n%s\n",
                SystemErrorText(errorText, kPathMax));
  }
  return manager;
}

// The stopped report, telling the manager why the start failed, if it did.
int ReportStopped() {
  StartFailure failure;
  {
    plat::MutexLock guard(serviceLock);
    failure = serviceFailure;
  }
  uint32_t exitCode =
      failure == StartFailure::kNone ? 0 : plat::kErrorServiceSpecificError;
  return ReportServiceStatus(plat::kServiceStopped, exitCode, 0);
}

void RememberFailure(StartFailure failure) {
  plat::MutexLock guard(serviceLock);
  serviceFailure = failure;
  serviceStatus.serviceSpecificExitCode = ExitCodeOf(failure);
}

// RunService's end after a failed start.
void EndFailedStart(StartFailure failure) {
  RememberFailure(failure);
  ReportStopped();
}

void ReportRunning() {
  ReportServiceStatus(plat::kServiceRunning, 0, 0);
  LogEvent(kEventInfo, "Service\tStarted");
}

// Stands for "the state current when the report is made" (states start at 1).
constexpr uint32_t kCurrentState = 0;

// Every report but the stopped one reaches the manager one at a time, in the
// order its checkpoint was taken.
int SendInOrder(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  plat::MutexLock sending(sendLock);
  plat::ServiceStatusRecord status;
  {
    plat::MutexLock guard(serviceLock);
    if (state == kCurrentState) state = serviceStatus.currentState;
    status = RecordLocked(state, exitCode, waitHint);
  }
  return Send(status);
}

// The service's command line: the program's path, quoted. out holds
// kPathMax + 2 bytes.
const char* QuotedProgramPath(char* out) {
  std::snprintf(out, kPathMax + 2, "\"%s\"", paths->modulePath);
  return out;
}

// A failed start, a crash or a kill is tried again after the pause; a start
// that found no Server.ini is not, since the defaults it wrote are to be
// configured first.
const plat::RestartPolicy kRestartPolicy = {
    10, ExitCodeOf(StartFailure::kSettingsMissing), 24 * 60 * 60};

// A package's unit that starts another copy of the program is the package's
// to enable or disable: -1 once that has been said. 1 when the package's
// unit starts this program (the service manager then acts on it), else 0.
int PackageUnitOrSay(plat::PackageUnit& unit, const char* notDone) {
  char binaryPath[kPathMax + 2];
  int found = api.packageUnit(kServiceName, QuotedProgramPath(binaryPath), unit);
  if (found != plat::kPackageUnitOfAnotherProgram) return found;
  std::printf("The package's unit %s starts %s, not this program: use systemctl for it.\n%s\n",
              unit.path, unit.program, notDone);
  return -1;
}

// How long -remove waits for a service to stop, in one-second polls.
constexpr int kStopWaitSeconds = 30;

// Sends the stop and waits for its end. 0 when the service was still
// stopping after kStopWaitSeconds; it is then left installed.
int StopBeforeRemoving(plat::ServiceHandle service) {
  plat::ServiceStatusRecord status;
  if (!api.controlService(service, plat::kServiceControlStop, status)) return 1;
  std::printf("Stopping %s.", kDisplayName);
  Flush();
  api.sleep(1000);
  int waited = 1;
  while (api.queryStatus(service, status) &&
         status.currentState == plat::kServiceStopPending) {
    if (waited == kStopWaitSeconds) {
      std::printf("\n%s did not stop within %d seconds. Service not removed.\n",
                  kDisplayName, kStopWaitSeconds);
      return 0;
    }
    std::printf(".");
    Flush();
    api.sleep(1000);
    ++waited;
  }
  if (status.currentState == plat::kServiceStopped) {
    std::printf("\n%s stopped.\n", kDisplayName);
  } else {
    std::printf("\n%s failed to stop.\n", kDisplayName);
  }
  return 1;
}

}  // namespace

void SetServiceManagerApi(const plat::ServiceManagerApi& replacement) {
  api = replacement;
}

void SetServiceServerSystem(const ServerSystem& system) {
  plat::MutexLock guard(serviceLock);
  serverSystem = system;
}

void ResetServiceHost() {
  RenderServer* left = nullptr;
  {
    plat::MutexLock guard(serviceLock);
    serverSystem = ServerSystem::Real();
    serviceStatus = plat::ServiceStatusRecord();
    nextCheckPoint = 1;
    handlersRunning = 0;
    serviceFailure = StartFailure::kNone;
    if (serverHolders == 1) left = serviceServer;
    serviceServer = nullptr;
    serverHolders = 0;
  }
  statusHandle = 0;
  delete left;
  ReleaseNetworkFolder();
}

int RunServiceDispatcher(uint32_t& failedStartError) {
  if (api.startDispatcher(kServiceName, ServiceMain)) {
    plat::MutexLock guard(serviceLock);
    return static_cast<int>(ExitCodeOf(serviceFailure));
  }
  uint32_t code = plat::LastErrorCode();
  LogEvent(kEventError, "Failed to start");
  failedStartError = code;
  return -1;
}

int InstallService() {
  plat::PackageUnit unit;
  int packaged = PackageUnitOrSay(unit, "Service not installed.");
  if (packaged < 0) return 1;
  plat::ServiceHandle manager = OpenManagerOrSay();
  if (manager == 0) return 1;
  char binaryPath[kPathMax + 2];
  const plat::ServiceDefinition definition = {
      kServiceName,
      kDisplayName,
      plat::kServiceAllAccess,
      plat::kServiceWin32OwnProcess | plat::kServiceInteractiveProcess,
      plat::kServiceAutoStart,
      plat::kServiceErrorNormal,
      QuotedProgramPath(binaryPath),
      nullptr,
      "",
      nullptr,
      nullptr,
      &kRestartPolicy,
  };
  int result;
  plat::ServiceHandle service = api.createService(manager, definition);
  if (service != 0) {
    std::printf("%s\tinstalled.\n", kDisplayName);
    if (packaged) {
      std::printf("The package's unit %s is enabled: systemctl start %s starts it.\n",
                  unit.path, kServiceName);
    }
    api.closeHandle(service);
    result = 0;
  } else {
    std::printf("CreateService failed.\n%s\n", SystemErrorText(errorText, kPathMax));
    result = 1;
  }
  api.closeHandle(manager);
  Flush();
  return result;
}

int RemoveService() {
  plat::PackageUnit unit;
  int packaged = PackageUnitOrSay(unit, "Service not removed.");
  if (packaged < 0) return 1;
  plat::ServiceHandle manager = OpenManagerOrSay();
  if (manager == 0) return 1;
  plat::ServiceHandle service = api.openService(manager, kServiceName);
  if (service == 0) {
    std::printf("Open Service\tfailed:\n%s\n", SystemErrorText(errorText, kPathMax));
    api.closeHandle(manager);
    return 1;
  }
  int result;
  if (!StopBeforeRemoving(service)) {
    result = kRemoveGaveUpWaiting;
  } else if (api.deleteService(service)) {
    std::printf("%s removed.\n", kDisplayName);
    if (packaged) {
      std::printf("The package's unit %s is disabled; the package keeps it.\n", unit.path);
    }
    result = 0;
  } else {
    std::printf("Delete\tService failed:\n%s\n", SystemErrorText(errorText, kPathMax));
    result = 1;
  }
  api.closeHandle(service);
  api.closeHandle(manager);
  Flush();
  return result;
}

void ServiceMain(uint32_t, char**) {
  plat::ServiceHandle handle =
      api.registerControlHandler(kServiceName, ServiceControlHandler);
  if (handle == 0) return;
  statusHandle = handle;
  {
    plat::MutexLock guard(serviceLock);
    serviceStatus.serviceType =
        plat::kServiceWin32OwnProcess | plat::kServiceInteractiveProcess;
    serviceStatus.serviceSpecificExitCode = 0;
  }
  if (ReportServiceStatus(plat::kServiceStartPending, 0, kPendingWaitHint)) {
    RunService();
    LogEvent(kEventInfo, "Service\tStopped");
  }
  ReportStopped();
  ReleaseNetworkFolder();
}

void ServiceControlHandler(uint32_t control) {
  {
    plat::MutexLock guard(serviceLock);
    ++handlersRunning;
  }
  if (control == plat::kServiceControlStop ||
      control == plat::kServiceControlShutdown) {
    StopService();
  }
  int accepted = SendInOrder(kCurrentState, 0, 0);
  {
    plat::MutexLock guard(serviceLock);
    --handlersRunning;
  }
  handlersDone.NotifyAll();
  ComplainIfRefused(accepted);
}

int ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  int accepted;
  if (state == plat::kServiceStopped) {
    plat::ServiceStatusRecord status;
    {
      plat::MutexLock guard(serviceLock);
      while (handlersRunning != 0) handlersDone.Wait(serviceLock);
      status = RecordLocked(state, exitCode, waitHint);
    }
    accepted = Send(status);
  } else {
    accepted = SendInOrder(state, exitCode, waitHint);
  }
  ComplainIfRefused(accepted);
  return accepted;
}

void StopService() {
  ReportServiceStatus(plat::kServiceStopPending, 0, kPendingWaitHint);
  RenderServer* server;
  bool last;
  {
    plat::MutexLock guard(serviceLock);
    server = serviceServer;
    serviceServer = nullptr;
    if (server == nullptr) return;
    last = serverHolders == 1;
    if (last) serverHolders = 0;
  }
  if (last) {
    delete server;
    return;
  }
  // RunService still holds it: the shutdown ends Run, or makes a Run that has
  // not begun refuse to start; whoever lets go last destroys the server.
  server->Shutdown();
  LeaveServer(server);
}

void RunService() {
  ReportServiceStatus(plat::kServiceStartPending, 0, kPendingWaitHint);
  // Before anything else: a second server in this folder changes nothing.
  StartFailure claimed = ClaimNetworkFolder();
  if (claimed != StartFailure::kNone) {
    EndFailedStart(claimed);
    return;
  }
  ServerSystem system;
  {
    plat::MutexLock guard(serviceLock);
    system = serverSystem;
  }
  RenderServer* server = new (std::nothrow) RenderServer(system);
  if (server == nullptr) {
    LogEvent(kEventError, "Failed to create\tserver instance");
    EndFailedStart(StartFailure::kNoServer);
    return;
  }
  {
    plat::MutexLock guard(serviceLock);
    serviceServer = server;
    serverHolders = 2;
  }
  if (!server->LoadSettings()) {
    EndFailedStart(StartFailure::kSettingsMissing);
    LeaveServer(server);
    return;
  }
  StartFailure folder = CheckNetworkFolder();
  if (folder != StartFailure::kNone) {
    EndFailedStart(folder);
    LeaveServer(server);
    return;
  }
  if (!server->Initialise()) {
    LogEvent(kEventError, "Failed to initialize server");
    EndFailedStart(server->StartFailureCause());
    LeaveServer(server);
    return;
  }
  // Running (systemd's READY=1) only once the server listens: a taken port
  // fails the start as the steps above do. A stop before the serve loop
  // leaves no cause.
  if (!server->Run(ReportRunning) && server->StartFailureCause() != StartFailure::kNone) {
    EndFailedStart(server->StartFailureCause());
  }
  LeaveServer(server);
}
