// The service: installing, removing and hosting it.
#pragma once

#include <cstdint>

#include "platform/service.h"
#include "server/render_server.h"

int InstallService();
// 0 removed, 1 not removed; kRemoveGaveUpWaiting when the service was still
// stopping after 30 s (it is then left installed).
int RemoveService();
constexpr int kRemoveGaveUpWaiting = 2;
// 0 after the service ran and stopped, the failure's code (StartFailure)
// after a start that failed; -1 when the dispatcher could not start, with the
// error code of that start in failedStartError.
int RunServiceDispatcher(uint32_t& failedStartError);

// Called by the dispatcher: the service's thread and the control handler on
// the dispatcher's (main) thread.
void ServiceMain(uint32_t argc, char** argv);
void ServiceControlHandler(uint32_t control);
// Nonzero when the service manager accepted the report.
int ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
void StopService();
void RunService();

// The service manager the host talks to; tests stand a fake in its place.
void SetServiceManagerApi(const plat::ServiceManagerApi& api);
// What the servers the service host builds reach out through; tests stand
// fakes in. ResetServiceHost restores the system's.
void SetServiceServerSystem(const ServerSystem& system);
// Tests: the state of a process that has not reported yet (checkpoints from
// 1, no server; a server left by a failed start is destroyed).
void ResetServiceHost();
