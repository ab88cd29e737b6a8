#include "link/session_gate.h"

bool SessionGate::Enter() {
  int running = running_.load();
  // A failed exchange reloads running, so the limit is tested again before each try and two
  // threads cannot take the same last place.
  do {
    if (running >= limit_) return false;
  } while (!running_.compare_exchange_weak(running, running + 1));
  return true;
}

void SessionGate::Leave() { running_.fetch_sub(1); }

bool SessionHold::Holds(uint32_t now) {
  if (!holding_) {
    holding_ = true;
    since_ = now;
  }
  // Unsigned difference: a wrap of the tick counter does no harm.
  return now - since_ < static_cast<uint32_t>(idleLimitMs_);
}

