// What every layer may know of the running program: its release and how it
// starts the renderer.
#pragma once

#include <atomic>

constexpr double kReleaseNumber = 1.1;

// Option m: the renderer is started from SRVDBG and SRVEXE.
extern std::atomic<int> debugLaunch;
