/*
 * Keeps the endpoints of two launches in small rings, so memory stays fixed however many are
 * reported.
 */
#include "renderer/verified_endpoints.h"

void VerifiedEndpoints::Launched(uint32_t job) {
  launches_[1] = launches_[0];
  launches_[0] = Launch();
  launches_[0].job = job;
}

void VerifiedEndpoints::Verified(uint32_t job, uint32_t address, uint16_t port) {
  if (job == 0 || port == 0 || JobOf(address, port) == job) return;
  for (Launch& launch : launches_) {
    if (launch.job != job) continue;
    // The oldest gives way: a renderer and a few helpers report.
    launch.addresses[launch.next] = address;
    launch.ports[launch.next] = port;
    // Slots run 0, 1, 2, 3, then 0 again.
    launch.next = (launch.next + 1) % kPerLaunch;
    return;
  }
}

uint32_t VerifiedEndpoints::JobOf(uint32_t address, uint16_t port) const {
  // The latest launch is searched first: an endpoint recorded for both counts for the newer job.
  for (const Launch& launch : launches_) {
    for (int i = 0; i < kPerLaunch; ++i) {
      if (launch.ports[i] != 0 && launch.ports[i] == port && launch.addresses[i] == address) {
        return launch.job;
      }
    }
  }
  return 0;
}
