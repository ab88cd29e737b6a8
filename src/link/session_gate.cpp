#include "link/session_gate.h"

namespace {
std::atomic<int> idleLimitMs{kSessionIdleMs};
}

bool SessionGate::Enter() {
  int running = running_.load();
  do {
    if (running >= limit_) return false;
  } while (!running_.compare_exchange_weak(running, running + 1));
  return true;
}

void SessionGate::Leave() { running_.fetch_sub(1); }

void SetSessionIdleLimit(int milliseconds) {
  idleLimitMs = milliseconds > 0 ? milliseconds : kSessionIdleMs;
}

int SessionIdleLimit() { return idleLimitMs.load(); }
