#include "platform/listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace plat {

const char kSystemName[] = "windows";
const int kNumericAddressOnly = AI_NUMERICHOST;

// Without it another program could bind the same port with SO_REUSEADDR and
// take over the connections.
void PrepareListener(int32_t socket) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(static_cast<uint32_t>(socket)), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace plat
