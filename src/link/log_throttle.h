// Lets a report that a peer can provoke at will through at most once per
// interval and counts the ones held back, so that a flood can neither fill
// the disk with the log nor keep the server busy writing trace lines. The
// count is reported in an entry of its own: before the next report let
// through, or by itself once the interval has passed without one.
#pragma once

#include <cstdint>

#include "platform/mutex.h"

class LogThrottle {
 public:
  enum Channel : uint8_t {
    kTraceLines,  // the count goes out as a trace line
    kWarnings,    // the count is a warning of its own in the log file
  };

  // subject begins the count's entry: "<subject>: ... and N more in the last S s".
  LogThrottle(const char* subject, Channel channel, uint32_t intervalMs = 1000)
      : subject_(subject), channel_(channel), intervalMs_(intervalMs) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // True when the caller may write its report at now (milliseconds of the
  // timer clock); the count held back before it has then been reported.
  bool Admit(uint32_t now);
  // Reports the count held back once the interval since the last report let
  // through has passed; final reports it whatever the time (at shutdown).
  void Flush(uint32_t now, bool final = false);

 private:
  // Takes the count to report, 0 when there is none.
  uint32_t TakeHeldBack(uint32_t now, uint32_t* seconds) REQUIRES(lock_);
  void ReportHeldBack(uint32_t heldBack, uint32_t seconds) const;

  const char* const subject_;
  const Channel channel_;
  const uint32_t intervalMs_;
  plat::Mutex lock_;
  bool written_ GUARDED_BY(lock_) = false;
  uint32_t lastTick_ GUARDED_BY(lock_) = 0;
  uint32_t heldBack_ GUARDED_BY(lock_) = 0;
};
