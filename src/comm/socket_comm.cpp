#include "comm/comm.h"

// Placeholder until the socket implementation lands.
TCPcomm* wendoCreate(int) { return nullptr; }
