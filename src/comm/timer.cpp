#include "comm/comm.h"

#include "platform/platform.h"
#include "platform/mutex.h"

namespace {
std::atomic<ClockFunction> clockFunction{plat::TickCount};
}

void SetTimerClock(ClockFunction clock) {
  clockFunction = clock != nullptr ? clock : plat::TickCount;
}

uint32_t TimerClockNow() { return clockFunction.load()(); }

Timer::Timer() { Start(); }

void Timer::Start() {
  plat::MutexLock guard(lock_);
  startTick_ = TimerClockNow();
}

int Timer::IsTimeout() {
  plat::MutexLock guard(lock_);
  // Unsigned difference: a wrap of the tick counter does no harm.
  uint32_t elapsed = TimerClockNow() - startTick_;
  return static_cast<double>(elapsed) >= static_cast<double>(seconds.load()) * 1000.0 ? 1 : 0;
}
