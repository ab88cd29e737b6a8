#include "link/log_throttle.h"

#include "env/log.h"
#include "platform/mutex.h"

bool LogThrottle::Admit(uint32_t now) {
  uint32_t heldBack = 0;
  uint32_t seconds = 0;
  {
    plat::MutexLock guard(lock_);
    // Unsigned difference: a wrap of the tick counter does no harm.
    if (written_ && now - lastTick_ < intervalMs_) {
      ++heldBack_;
      return false;
    }
    heldBack = TakeHeldBack(now, &seconds);
    written_ = true;
    lastTick_ = now;
  }
  ReportHeldBack(heldBack, seconds);
  return true;
}

void LogThrottle::Flush(uint32_t now, bool final) {
  uint32_t heldBack = 0;
  uint32_t seconds = 0;
  {
    plat::MutexLock guard(lock_);
    if (heldBack_ == 0 || (!final && now - lastTick_ < intervalMs_)) return;
    heldBack = TakeHeldBack(now, &seconds);
  }
  ReportHeldBack(heldBack, seconds);
}

uint32_t LogThrottle::TakeHeldBack(uint32_t now, uint32_t* seconds) {
  uint32_t heldBack = heldBack_;
  heldBack_ = 0;
  // Whole seconds, rounded up: a count is never "in the last 0 s".
  uint32_t since = now - lastTick_;
  *seconds = since < 1000 ? 1 : (since + 999) / 1000;
  return heldBack;
}

void LogThrottle::ReportHeldBack(uint32_t heldBack, uint32_t seconds) const {
  if (heldBack == 0) return;
  if (channel_ == kWarnings) {
    LogEvent(kEventWarning, "%s: ... and %u more in the last %u s", subject_, static_cast<unsigned>(heldBack),
             static_cast<unsigned>(seconds));
  } else {
    LogDebug("%s: ... and %u more in the last %u s\n", subject_, static_cast<unsigned>(heldBack),
             static_cast<unsigned>(seconds));
  }
}
