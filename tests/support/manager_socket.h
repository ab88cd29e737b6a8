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
