// Lets a log entry that a peer can provoke at will through at most once per
// interval, and counts the ones held back, so that a flood cannot fill the
// disk with the log.
#pragma once

#include <cstdint>
#include <mutex>

class LogThrottle {
 public:
  explicit LogThrottle(uint32_t intervalMs) : intervalMs_(intervalMs) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // True when an entry may be written at now (milliseconds of the timer
  // clock). It then gives the entries held back since the last one written
  // and the milliseconds since that one.
  bool Admit(uint32_t now, uint32_t* heldBack, uint32_t* sinceMs);

 private:
  const uint32_t intervalMs_;
  std::mutex lock_;
  bool written_ = false;
  uint32_t lastTick_ = 0;
  uint32_t heldBack_ = 0;
};
