// A stop that, once raised, stays raised and wakes every wait on it.
#pragma once

#include <atomic>

#include "platform/mutex.h"

class StopSignal {
 public:
  void Raise();
  bool Raised() const { return raised_.load(); }
  // Sleeps for milliseconds, or less when the stop is raised meanwhile. true
  // when it is raised.
  bool SleepFor(unsigned milliseconds);

 private:
  std::atomic<bool> raised_{false};
  // Only for the wake-up: raised_ is read without it.
  plat::Mutex lock_;
  plat::CondVar changed_;
};
