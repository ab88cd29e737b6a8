#include "renderer/own_addresses.h"

#include "platform/local_addresses.h"

namespace {
constexpr uint32_t kLoopbackNet = 0x7F000000;
constexpr uint32_t kClassAMask = 0xFF000000;
}  // namespace

void OwnAddresses::Load() { count_ = plat::LocalAddresses(addresses_, kMaxAddresses); }

bool OwnAddresses::Contains(uint32_t address) const {
  if ((address & kClassAMask) == kLoopbackNet) return true;
  for (int i = 0; i < count_; ++i) {
    if (addresses_[i] == address) return true;
  }
  return false;
}
