// Console control events: Ctrl+C (0), Ctrl+Break (1), close (2), log-off (5)
// and system shutdown (6).
#pragma once

#include <cstdint>

namespace plat {

// The handler returns 0 when the system's default handling (ending the
// process) is to follow. On Linux the events are signals, handled on a thread
// of ours and never inside a signal handler.
using ConsoleControlCallback = int (*)(uint32_t ctrlType);
void InstallConsoleControlHandler(ConsoleControlCallback handler);

}  // namespace plat
