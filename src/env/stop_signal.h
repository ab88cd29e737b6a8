// A stop that, once raised, stays raised and wakes every wait on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class StopSignal {
 public:
  void Raise();
  bool Raised() const { return raised_.load(); }
  // Sleeps for milliseconds, or less when the stop is raised meanwhile. true
  // when it is raised.
  bool SleepFor(unsigned milliseconds);

 private:
  std::atomic<bool> raised_{false};
  std::mutex lock_;
  std::condition_variable changed_;
};
