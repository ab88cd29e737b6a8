// The addresses from which a datagram counts as this machine's own: any
// loopback address, and the addresses its interfaces held when it was loaded.
#pragma once

#include <cstdint>

class OwnAddresses {
 public:
  // Reads the interfaces' addresses from the system, replacing any read before.
  void Load();
  bool Contains(uint32_t address) const;

 private:
  static constexpr int kMaxAddresses = 64;
  uint32_t addresses_[kMaxAddresses] = {};
  int count_ = 0;
};
