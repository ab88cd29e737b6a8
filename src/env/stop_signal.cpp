/*
 * Lets threads sleep until a deadline or a stop, with the flag set under the lock so that no
 * sleeper misses the wake-up.
 */
#include "env/stop_signal.h"

#include <chrono>

void StopSignal::Raise() {
  {
    plat::MutexLock guard(lock_);
    raised_ = true;
  }
  changed_.NotifyAll();
}

bool StopSignal::SleepFor(unsigned milliseconds) {
  // A fixed deadline keeps early wake-ups from lengthening the sleep.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  plat::MutexLock guard(lock_);
  while (!raised_.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    changed_.WaitFor(lock_, until - now);
  }
  return true;
}
