// The service: installing, removing and hosting it.
#pragma once

#include <cstdint>

#include "platform/service.h"

int InstallService();
int RemoveService();
// 0 after the service ran; -1 when the dispatcher could not start, with the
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
// Tests: the status record as last reported.
plat::ServiceStatusRecord CurrentServiceStatus();
// Tests: the state of a process that has not reported yet (checkpoints from
// 1, no server; a server left by a failed start is destroyed).
void ResetServiceHost();
