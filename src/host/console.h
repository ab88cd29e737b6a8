// The console host: one server in a console window until Ctrl+C.
#pragma once

#include <cstdint>

class RenderServer;

// The process's exit code: 0 after a stop, -1 when the server could not be
// initialised or run. A missing server or settings file ends the process
// with -1 at once.
int RunConsole();

// Shuts the console's server down for a control event; 0, so that the
// system's default handling (ending the process) follows.
int ConsoleControlHandler(uint32_t ctrlType);

// The console's server, null when there is none. The control handler runs on
// a thread of its own: this waits until no handler uses the one before.
void SetConsoleServer(RenderServer* server);
