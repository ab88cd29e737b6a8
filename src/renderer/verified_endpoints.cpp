#include "renderer/verified_endpoints.h"

void VerifiedEndpoints::Launched(uint32_t job) {
  launches_[1] = launches_[0];
  launches_[0] = Launch();
  launches_[0].job = job;
  for (Refusal& refusal : refusals_) refusal = Refusal();
  nextRefusal_ = 0;
}

void VerifiedEndpoints::Verified(uint32_t job, uint32_t address, uint16_t port,
                                 uint64_t socket) {
  if (job == 0 || port == 0 || JobOf(address, port) == job) return;
  for (Refusal& refusal : refusals_) {
    if (refusal.port == port && refusal.address == address) refusal = Refusal();
  }
  for (Launch& launch : launches_) {
    if (launch.job != job) continue;
    // The oldest gives way: a renderer and a few helpers report.
    launch.addresses[launch.next] = address;
    launch.ports[launch.next] = port;
    launch.sockets[launch.next] = socket;
    launch.next = (launch.next + 1) % kPerLaunch;
    return;
  }
}

uint32_t VerifiedEndpoints::JobOf(uint32_t address, uint16_t port, uint64_t* socket) const {
  for (const Launch& launch : launches_) {
    for (int i = 0; i < kPerLaunch; ++i) {
      if (launch.ports[i] != 0 && launch.ports[i] == port && launch.addresses[i] == address) {
        if (socket != nullptr) *socket = launch.sockets[i];
        return launch.job;
      }
    }
  }
  return 0;
}

void VerifiedEndpoints::Forget(uint32_t address, uint16_t port) {
  for (Launch& launch : launches_) {
    for (int i = 0; i < kPerLaunch; ++i) {
      if (launch.ports[i] == port && launch.addresses[i] == address) launch.ports[i] = 0;
    }
  }
}

void VerifiedEndpoints::Refused(uint32_t address, uint16_t port, plat::PortOwner owner) {
  if (port == 0) return;
  plat::PortOwner known;
  if (RefusalOf(address, port, &known)) return;
  refusals_[nextRefusal_] = Refusal{address, port, owner};
  nextRefusal_ = (nextRefusal_ + 1) % kRefusals;
}

bool VerifiedEndpoints::RefusalOf(uint32_t address, uint16_t port,
                                  plat::PortOwner* owner) const {
  for (const Refusal& refusal : refusals_) {
    if (refusal.port != 0 && refusal.port == port && refusal.address == address) {
      *owner = refusal.owner;
      return true;
    }
  }
  return false;
}
