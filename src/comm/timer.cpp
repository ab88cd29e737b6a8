#include "comm/comm.h"

#include "platform/platform.h"
#include "platform/mutex.h"

Timer::Timer(ClockFunction clock) : clock_(clock) { Start(); }

void Timer::Start() {
  plat::MutexLock guard(lock_);
  startTick_ = clock_();
}

int Timer::IsTimeout() {
  plat::MutexLock guard(lock_);
  // Unsigned difference: a wrap of the tick counter does no harm.
  uint32_t elapsed = clock_() - startTick_;
  return static_cast<double>(elapsed) >= static_cast<double>(seconds.load()) * 1000.0 ? 1 : 0;
}
