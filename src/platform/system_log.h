// Where an operator still sees an error when the server's own log cannot be
// written: the system log on Linux (ident "KelvoServer", error priority),
// the event log on Windows (source "KelvoServer").
#pragma once

namespace plat {

void SystemLogError(const char* text);

}  // namespace plat
