#include "platform/listener.h"

#include <netdb.h>
#include <sys/socket.h>

namespace plat {

const char kSystemName[] = "linux";
const int kNumericAddressOnly = AI_NUMERICHOST;

// Linux still refuses a port that another socket listens on.
void PrepareListener(int32_t socket) {
  int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool IsNumericAddress(const char* text) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (text[0] == 0 || getaddrinfo(text, nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

}  // namespace plat
