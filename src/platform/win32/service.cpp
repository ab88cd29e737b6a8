/*
 * Puts the Win32 service API behind a table of plain functions, handed out by
 * SystemServiceManager. Handles cross that border as integers, with 0 for failure, and statuses as
 * records copied field by field. In a running service, StartDispatcher and RegisterControlHandler
 * first store the host's function in an atomic, then give the system a fixed trampoline that calls
 * it. Installing goes through Create, which also sets the restart policy that QueryRestartPolicy
 * reads back. The systemd and notify functions do nothing here or return a fixed answer.
 */
#include "platform/service.h"

#include <windows.h>

#include <atomic>

namespace plat {

const int kSystemdServiceManager = 0;

// These numbers go to and from the system without translation, so a value that differs must stop
// the build.
static_assert(kServiceWin32OwnProcess == SERVICE_WIN32_OWN_PROCESS, "");
static_assert(kServiceInteractiveProcess == SERVICE_INTERACTIVE_PROCESS, "");
static_assert(kServiceAutoStart == SERVICE_AUTO_START, "");
static_assert(kServiceErrorNormal == SERVICE_ERROR_NORMAL, "");
static_assert(kServiceAllAccess == SERVICE_ALL_ACCESS, "");
static_assert(kServiceStopped == SERVICE_STOPPED, "");
static_assert(kServiceStartPending == SERVICE_START_PENDING, "");
static_assert(kServiceStopPending == SERVICE_STOP_PENDING, "");
static_assert(kServiceRunning == SERVICE_RUNNING, "");
static_assert(kServiceControlStop == SERVICE_CONTROL_STOP, "");
static_assert(kServiceControlInterrogate == SERVICE_CONTROL_INTERROGATE, "");
static_assert(kServiceControlShutdown == SERVICE_CONTROL_SHUTDOWN, "");
static_assert(kServiceAcceptStop == SERVICE_ACCEPT_STOP, "");
static_assert(kServiceAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN, "");
static_assert(kErrorServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR, "");

SystemdPlace DefaultSystemdPlace() { return SystemdPlace{"", "", "", ""}; }
void SetSystemdPlace(const SystemdPlace&) {}

namespace {

// The system calls back with its own calling convention; these trampolines
// pass the calls on to the host's functions.
std::atomic<ServiceMainFunction> serviceMain{nullptr};
// One slot for the whole process: a later registration replaces the handler. It is atomic because
// the service's main function and the control handler run on different threads.
std::atomic<ServiceControlFunction> controlHandler{nullptr};

void WINAPI ServiceMainTrampoline(DWORD argc, LPSTR* argv) {
  // Loaded once, so that the null test and the call see the same pointer.
  ServiceMainFunction main = serviceMain.load();
  if (main != nullptr) main(argc, argv);
}

void WINAPI ControlTrampoline(DWORD control) {
  ServiceControlFunction handler = controlHandler.load();
  if (handler != nullptr) handler(control);
}

SC_HANDLE Sc(ServiceHandle handle) { return reinterpret_cast<SC_HANDLE>(handle); }
ServiceHandle Handle(SC_HANDLE handle) { return reinterpret_cast<ServiceHandle>(handle); }

// Fills all seven fields, since the local struct starts uninitialised and the system reads the
// whole of it.
SERVICE_STATUS ToSystem(const ServiceStatusRecord& status) {
  SERVICE_STATUS out;
  out.dwServiceType = status.serviceType;
  out.dwCurrentState = status.currentState;
  out.dwControlsAccepted = status.controlsAccepted;
  out.dwWin32ExitCode = status.win32ExitCode;
  out.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
  out.dwCheckPoint = status.checkPoint;
  out.dwWaitHint = status.waitHint;
  return out;
}

ServiceStatusRecord FromSystem(const SERVICE_STATUS& status) {
  ServiceStatusRecord out;
  out.serviceType = status.dwServiceType;
  out.currentState = status.dwCurrentState;
  out.controlsAccepted = status.dwControlsAccepted;
  out.win32ExitCode = status.dwWin32ExitCode;
  out.serviceSpecificExitCode = status.dwServiceSpecificExitCode;
  out.checkPoint = status.dwCheckPoint;
  out.waitHint = status.dwWaitHint;
  return out;
}

int StartDispatcher(const char* name, ServiceMainFunction main) {
  // Stored before the dispatcher starts, because the system can call the trampoline while that
  // call is still running.
  serviceMain = main;
  SERVICE_TABLE_ENTRYA table[] = {
      {const_cast<char*>(name), ServiceMainTrampoline},
      {nullptr, nullptr},
  };
  // Blocks until the service has stopped. It fails at once in a process that the service manager
  // did not start, such as one run from a console.
  return StartServiceCtrlDispatcherA(table) ? 1 : 0;
}

ServiceHandle RegisterControlHandler(const char* name, ServiceControlFunction handler) {
  // Must come before the registration: a control may arrive as soon as the system knows the
  // trampoline.
  controlHandler = handler;
  // This is a status handle, meant for SetStatus; it is not one for Close.
  return reinterpret_cast<ServiceHandle>(RegisterServiceCtrlHandlerA(name, ControlTrampoline));
}

int SetStatus(ServiceHandle statusHandle, const ServiceStatusRecord& status) {
  SERVICE_STATUS record = ToSystem(status);
  return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(statusHandle), &record)
             ? 1
             : 0;
}

ServiceHandle OpenManager() {
  return Handle(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

// Recovery actions: one restart after the pause, repeated for every later
// failure, and for failed starts (a stopped report with an exit code) as for
// crashes. Systems without that flag (before Vista, and Wine, which refuses
// it) restart only a service whose process died.
bool SetRestartPolicy(SC_HANDLE service, const RestartPolicy& policy) {
  // The system counts in milliseconds: a delay of 5 seconds is stored as 5000.
  SC_ACTION restart = {SC_ACTION_RESTART, policy.delaySeconds * 1000u};
  char none[] = "";
  SERVICE_FAILURE_ACTIONSA actions = {policy.resetSeconds, none, none, 1, &restart};
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) return false;
  SERVICE_FAILURE_ACTIONS_FLAG failedStarts = {TRUE};
  if (ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &failedStarts)) {
    return true;
  }
  // Either error means that the system does not know the flag. The restart action is already set
  // by then, so this counts as success; any other error is left for Create to pass on.
  DWORD error = GetLastError();
  return error == ERROR_INVALID_LEVEL || error == ERROR_INVALID_PARAMETER;
}

ServiceHandle Create(ServiceHandle manager, const ServiceDefinition& d) {
  SC_HANDLE service = CreateServiceA(Sc(manager), d.name, d.displayName, d.access, d.serviceType,
                                     d.startType, d.errorControl, d.binaryPath, d.loadOrderGroup,
                                     nullptr, d.dependencies, d.account, d.password);
  // Returns at once in three cases: creation failed (0, with the system's error kept), no policy
  // was asked for, or the policy was set.
  if (service == nullptr || d.restart == nullptr || SetRestartPolicy(service, *d.restart)) {
    return Handle(service);
  }
  // Not installed with half its configuration.
  DWORD error = GetLastError();
  // Deleting only marks the service; it goes when its last handle closes, so the close must
  // follow. Both calls may change the last error, hence the saved copy.
  DeleteService(service);
  CloseServiceHandle(service);
  SetLastError(error);
  return 0;
}

int NoPackageUnit(const char*, const char*, PackageUnit&) { return kNoPackageUnit; }

ServiceHandle Open(ServiceHandle manager, const char* name) {
  return Handle(OpenServiceA(Sc(manager), name, SERVICE_ALL_ACCESS));
}

int Control(ServiceHandle service, uint32_t control, ServiceStatusRecord& status) {
  SERVICE_STATUS record;
  // On failure the caller's record stays as it was. On success a stop may still show as pending,
  // and QueryStatus tells when it has ended.
  if (!ControlService(Sc(service), control, &record)) return 0;
  status = FromSystem(record);
  return 1;
}

int QueryStatus(ServiceHandle service, ServiceStatusRecord& status) {
  SERVICE_STATUS record;
  if (!QueryServiceStatus(Sc(service), &record)) return 0;
  status = FromSystem(record);
  return 1;
}

int Delete(ServiceHandle service) { return DeleteService(Sc(service)) ? 1 : 0; }

// Serves manager and service handles alike.
int Close(ServiceHandle handle) { return CloseServiceHandle(Sc(handle)) ? 1 : 0; }

void SleepFor(unsigned milliseconds) { Sleep(milliseconds); }

}  // namespace

ServiceManagerApi SystemServiceManager() {
  // Filled by position: the order must match the fields of ServiceManagerApi.
  return ServiceManagerApi{StartDispatcher, RegisterControlHandler, SetStatus, OpenManager,
                           Create,          Open,                   Control,   QueryStatus,
                           Delete,          Close,                  SleepFor,
                           NoPackageUnit};
}

int32_t NotifyListenerOpen(const char*) { return -1; }
int NotifyListenerReceive(int32_t, char*, unsigned, int) { return -1; }
void NotifyListenerClose(int32_t) {}

// Accepts just the shape that SetRestartPolicy writes, a single restart action. The outputs count
// only when it returns 1: policy is already filled in if the second query fails.
int QueryRestartPolicy(ServiceHandle service, RestartPolicy& policy, int& failedStarts) {
  // 8 KiB is the most the manager gives.
  alignas(SERVICE_FAILURE_ACTIONSA) BYTE buffer[8192];
  DWORD needed = 0;
  if (!QueryServiceConfig2A(Sc(service), SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer,
                            &needed)) {
    return 0;
  }
  const SERVICE_FAILURE_ACTIONSA* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
  // The count is tested first, so the array is not read when it is empty.
  if (actions->cActions != 1 || actions->lpsaActions[0].Type != SC_ACTION_RESTART) {
    // The query itself succeeded, so the caller needs an error set by hand.
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  // Whole seconds only: 5000 gives 5, and 1500 gives 1. The values are copied out now because the
  // next query overwrites the buffer that the action array lies in.
  policy.delaySeconds = actions->lpsaActions[0].Delay / 1000u;
  policy.resetSeconds = actions->dwResetPeriod;
  policy.preventedExitCode = 0;
  if (!QueryServiceConfig2A(Sc(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buffer,
                            sizeof buffer, &needed)) {
    return 0;
  }
  failedStarts =
      reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buffer)->fFailureActionsOnNonCrashFailures
          ? 1
          : 0;
  return 1;
}

void RaiseServiceStopSignal() {}

}  // namespace plat
