// This machine's own IPv4 addresses, as its interfaces hold them now.
#pragma once

#include <cstdint>

namespace plat {

// Fills out with up to max addresses in host byte order and gives their
// count; loopback addresses may be among them. 0 when none could be read.
int LocalAddresses(uint32_t* out, int max);

}  // namespace plat
