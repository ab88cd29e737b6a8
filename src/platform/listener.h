// What the metrics endpoint needs of the system beyond its HTTP library.
#pragma once

#include <cstdint>

namespace plat {

// Before its bind: a TCP listener takes its port as TcpListen's does, so a
// restarted server binds at once and a port another listener holds fails
// (the library's own choice would let a second listener share the port).
void PrepareListener(int32_t socket);

// Address-lookup flag that takes numeric addresses only: a listener's start
// never waits for a name server.
extern const int kNumericAddressOnly;

// An IPv4 or IPv6 address in numeric form, as the listener takes it.
bool IsNumericAddress(const char* text);

// The system's name for the build info: "linux" or "windows".
extern const char kSystemName[];

}  // namespace plat
