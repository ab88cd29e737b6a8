// What the server tells the log of its configuration and its registration,
// so that an operator sees which manager it works for: a mistyped key or
// value shows as the default the server fell back to.
#pragma once

class RenderServer;

// One line at each start, once the manager's name has been looked up: the
// manager with its address (or that it did not resolve) and port, the own
// port, the debug level, where jobs go and which renderer will be started.
void LogStartUpSettings(const RenderServer& server);

// The registration reached, and lost or withdrawn: one line at each change,
// naming the manager, the address its packets go to, and its port.
void LogRegistrationReached(const RenderServer& server);
void LogRegistrationLost(const RenderServer& server);
void LogRegistrationWithdrawn(const RenderServer& server);
