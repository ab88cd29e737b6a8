// The Windows service: installing, removing and hosting it.
#pragma once

#include <cstdint>

int InstallService();
int RemoveService();
// 0 after the service ran; -1 when the dispatcher could not start, with the
// error code of that start in failedStartError.
int RunServiceDispatcher(uint32_t& failedStartError);
