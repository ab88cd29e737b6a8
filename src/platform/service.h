// The service manager: the Windows service control manager, or systemd on
// Linux. The host reaches it only through a ServiceManagerApi table, so tests
// can stand a fake in its place. Failures leave their error code where
// LastErrorCode finds it.
#pragma once

#include <cstdint>

namespace plat {

// The fields of the system's service status record, in its order.
struct ServiceStatusRecord {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// The system's own numbers.
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceInteractiveProcess = 0x100;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceErrorNormal = 1;
constexpr uint32_t kServiceAllAccess = 0xF01FF;

constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;

constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;

constexpr uint32_t kServiceAcceptStop = 1;
constexpr uint32_t kServiceAcceptShutdown = 4;

// The win32 exit code of a service whose own exit code says why it stopped.
constexpr uint32_t kErrorServiceSpecificError = 1066;

// A manager, service or status handle; 0 for none.
using ServiceHandle = uintptr_t;
using ServiceMainFunction = void (*)(uint32_t argc, char** argv);
using ServiceControlFunction = void (*)(uint32_t control);

// How the service manager takes a service back up after a failure: after a
// pause, unless the start ended with the prevented code (systemd only: the
// Windows manager's recovery actions do not tell exit codes apart). Windows
// forgets earlier failures after resetSeconds without one.
struct RestartPolicy {
  uint32_t delaySeconds;
  uint32_t preventedExitCode;
  uint32_t resetSeconds;
};

// What CreateServiceA is given, and the restart policy set with it (Windows:
// ChangeServiceConfig2A; systemd: the unit's Restart= lines).
struct ServiceDefinition {
  const char* name;
  const char* displayName;
  uint32_t access;
  uint32_t serviceType;
  uint32_t startType;
  uint32_t errorControl;
  const char* binaryPath;      // the command line, program path quoted
  const char* loadOrderGroup;  // null: none
  const char* dependencies;    // "" : none
  const char* account;         // null: LocalSystem (root)
  const char* password;
  const RestartPolicy* restart;  // null: never restarted
};

// A unit that a package installed for the service, where systemd reads the
// system's own units (Linux); the service manager acts on it instead of
// writing a unit of its own.
struct PackageUnit {
  char path[260];
  char program[260];  // what its ExecStart starts
};
constexpr int kNoPackageUnit = 0;
constexpr int kPackageUnitOfThisProgram = 1;
constexpr int kPackageUnitOfAnotherProgram = 2;

// Every function gives 1 (or a handle) on success and 0 on failure.
struct ServiceManagerApi {
  // Hands the calling thread to the dispatcher until the service has stopped;
  // fails with 1063 when the process was not started by the service manager.
  int (*startDispatcher)(const char* name, ServiceMainFunction serviceMain);
  ServiceHandle (*registerControlHandler)(const char* name,
                                          ServiceControlFunction handler);
  int (*setStatus)(ServiceHandle statusHandle, const ServiceStatusRecord& status);
  // The local manager's default database with all access.
  ServiceHandle (*openManager)();
  ServiceHandle (*createService)(ServiceHandle manager,
                                 const ServiceDefinition& definition);
  // With all access.
  ServiceHandle (*openService)(ServiceHandle manager, const char* name);
  int (*controlService)(ServiceHandle service, uint32_t control,
                        ServiceStatusRecord& status);
  int (*queryStatus)(ServiceHandle service, ServiceStatusRecord& status);
  int (*deleteService)(ServiceHandle service);
  int (*closeHandle)(ServiceHandle handle);
  void (*sleep)(unsigned milliseconds);
  // Whether a package's unit governs the service and whether it starts the
  // program at binaryPath (quoted or not); kNoPackageUnit when there is
  // none, or a unit of the service's own overrides it (always on Windows).
  int (*packageUnit)(const char* name, const char* binaryPath, PackageUnit& unit);
};

ServiceManagerApi SystemServiceManager();

// 1 when the service manager is systemd (Linux), 0 for Windows'.
extern const int kSystemdServiceManager;

// Where the Linux backend finds systemd; tests point it at their own
// directory and a stand-in for systemctl. Windows ignores it.
struct SystemdPlace {
  const char* unitDirectory;  // ends in '/'
  const char* systemctl;      // looked up in PATH unless it has a '/'
  const char* runningMarker;  // a directory that exists while systemd runs
  const char* packageUnitDirectory;  // where packages put units; ends in '/'
};
SystemdPlace DefaultSystemdPlace();
void SetSystemdPlace(const SystemdPlace& place);

// Test helpers. A local datagram socket bound to path, as systemd's notify
// socket is (-1 where there is none); one datagram of it, terminated, waiting
// up to timeoutMs (its length, or -1).
int32_t NotifyListenerOpen(const char* path);
int NotifyListenerReceive(int32_t socket, char* out, unsigned size, int timeoutMs);
void NotifyListenerClose(int32_t socket);
// The restart policy that the service manager keeps for the service: 1 when
// read, 0 when it keeps none or cannot tell (the error code is left).
// failedStarts: 1 when failed starts are restarted too, not only crashes.
int QueryRestartPolicy(ServiceHandle service, RestartPolicy& policy, int& failedStarts);
// Sends SIGTERM, systemd's stop, to a running dispatcher's thread; nothing on
// Windows.
void RaiseServiceStopSignal();

}  // namespace plat
