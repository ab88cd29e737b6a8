/*
 * Chooses where a communication object comes from: an installed replacement factory, otherwise
 * wendoCreate.
 */
#include "comm/comm.h"

namespace {
std::atomic<CommFactory> factory{nullptr};
}

void SetCommFactory(CommFactory replacement) { factory = replacement; }

TCPcomm* CreateComm(int version) {
  CommFactory chosen = factory.load();
  return chosen != nullptr ? chosen(version) : wendoCreate(version);
}
