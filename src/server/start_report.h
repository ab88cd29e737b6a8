// What the server tells the log of its configuration, so that an operator
// sees which manager it works for: a mistyped key or value shows as the
// default the server fell back to.
#pragma once

#include <cstdint>

#include "env/settings.h"

// One line at each start, once the manager's name has been looked up: the
// manager with its address (or that it did not resolve) and port, the own
// port, the debug level, where jobs go and which renderer will be started.
void LogStartUpSettings(const Settings& settings, uint32_t managerAddress);
