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

// Winsock must be started for the lookup; the check of the settings runs
// before anything else started it.
bool IsNumericAddress(const char* text) {
  WSADATA data;
  if (text[0] == 0 || WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  bool numeric = getaddrinfo(text, nullptr, &hints, &found) == 0;
  if (found != nullptr) freeaddrinfo(found);
  WSACleanup();
  return numeric;
}

}  // namespace plat
