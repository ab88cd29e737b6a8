// What the renderer control asks of the system through replaceable
// functions, so that tests can stand in for a slow or unusual system. Each
// setter takes null to restore the real function.
#pragma once

#include "platform/process.h"

// The 100 ms waits for an earlier renderer to end.
using RendererSleepFunction = void (*)(unsigned milliseconds);
void SetRendererWaitSleep(RendererSleepFunction sleep);

// The user name of the server's process; 1 when there is one.
using UserNameFunction = int (*)(char* out, unsigned size);
void SetUserNameSource(UserNameFunction source);

// The creation of the renderer's process.
using ProcessStartFunction = int (*)(const char* commandLine, const char* workingDir,
                                     plat::ProcessRecord& record);
void SetProcessStarter(ProcessStartFunction start);

// The change of the renderer's priority; 1 when the system allowed it.
using PrioritySetFunction = int (*)(const plat::ProcessRecord& record, bool idle);
void SetPrioritySetter(PrioritySetFunction set);
