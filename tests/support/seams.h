// Stand-ins for the system calls a server or its supervisor reaches through,
// shared by the tests that drive them without a real renderer or clock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/process.h"
#include "server/render_server.h"

// The time that FakeClock reads; each test sets it before its clock runs.
extern std::atomic<uint32_t> fakeNow;
uint32_t FakeClock();

void NoSleep(unsigned);
int NoUser(char*, unsigned);
int PriorityAllowed(const plat::ProcessRecord&, bool);
// The renderer "runs": this very process stands in for it.
int StartSelf(const char*, const char*, plat::ProcessRecord& record);

// The server's clock and its renderer's read FakeClock.
ServerSystem OnFakeClock(ServerSystem system);
// The datagram thread starts at once.
ServerSystem PromptStart(ServerSystem system);
