/*
 * Launched starts the watch, Check judges it from the caller's clock, and Settle ends it; a
 * verdict alone leaves it running.
 */
#include "renderer/loading_watch.h"

void LoadingWatch::Launched(uint32_t job, uint32_t now) {
  job_ = job;
  launchedAt_ = now;
  exitSeen_ = false;
}

LoadingWatch::Verdict LoadingWatch::Check(uint32_t job, bool alive, uint32_t now,
                                          uint32_t timeoutSeconds) {
  if (job_ == 0 || job != job_) return Verdict::kWait;
  if (!alive) {
    if (!exitSeen_) {
      exitSeen_ = true;
      exitSeenAt_ = now;
    }
    // Unsigned: a wrap of the tick counter does no harm.
    return now - exitSeenAt_ >= kReportGraceMs ? Verdict::kDied : Verdict::kWait;
  }
  // Whole seconds, rounded down: with a time-out of 60, 60999 ms still waits and 61000 ms is
  // overdue.
  uint32_t elapsedSeconds = (now - launchedAt_) / 1000;
  return elapsedSeconds > timeoutSeconds ? Verdict::kOverdue : Verdict::kWait;
}

void LoadingWatch::Settle(uint32_t job) {
  if (job == job_) job_ = 0;
}
