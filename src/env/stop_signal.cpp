#include "env/stop_signal.h"

#include <chrono>

void StopSignal::Raise() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    raised_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::SleepFor(unsigned milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                           [this] { return raised_.load(); });
}
