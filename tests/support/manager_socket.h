// The test as the manager on a socket of its own: what the server sends it.
#pragma once

#include <cstdint>
#include <functional>

#include "comm/packet.h"

// The next whole packet on the manager's socket within timeoutMs, with
// answerPing called for each PING on the way (the server's keep-alive);
// false when none came.
bool ReceiveAnsweringPings(int32_t manager, Packet& packet, int timeoutMs,
                           const std::function<void()>& answerPing);

// The manager's session that asks for the machine's description (GSCB) and
// confirms the registration (EXIT), as a test sees it.
struct Confirmation {
  bool connected = false;
  bool asked = false;
  int blockBytes = 0;  // of the description that came back
  bool exited = false;
};
Confirmation ConfirmRegistration(uint16_t serverPort, int patienceMs);
