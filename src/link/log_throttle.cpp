#include "link/log_throttle.h"

bool LogThrottle::Admit(uint32_t now, uint32_t* heldBack, uint32_t* sinceMs) {
  std::lock_guard<std::mutex> guard(lock_);
  // Unsigned difference: a wrap of the tick counter does no harm.
  uint32_t since = now - lastTick_;
  if (written_ && since < intervalMs_) {
    ++heldBack_;
    return false;
  }
  *heldBack = heldBack_;
  *sinceMs = written_ ? since : 0;
  written_ = true;
  lastTick_ = now;
  heldBack_ = 0;
  return true;
}
