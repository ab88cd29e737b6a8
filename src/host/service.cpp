#include "host/service.h"

#include <cstdio>

// The service host is not part of this build yet: the options that lead to it
// say so and fail instead of pretending to work.
namespace {
int NotAvailable() {
  std::printf("Service mode is not available in this build.\n");
  return -1;
}
}  // namespace

int InstallService() { return NotAvailable(); }
int RemoveService() { return NotAvailable(); }

int RunServiceDispatcher(uint32_t& failedStartError) {
  failedStartError = 0;
  return NotAvailable();
}
