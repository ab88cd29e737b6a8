/*
 * Holds one cancelled job at a time: a cancel for another job replaces it, and settling clears
 * only its own.
 */
#include "renderer/cancel_watch.h"

void CancelWatch::Cancelled(uint32_t job, uint32_t now) {
  if (job_ == job) return;
  job_ = job;
  cancelledAt_ = now;
}

bool CancelWatch::Pending(uint32_t job, uint32_t* cancelledAt) {
  if (job_ == 0 || job != job_) return false;
  *cancelledAt = cancelledAt_;
  return true;
}

void CancelWatch::Settle(uint32_t job) {
  if (job == job_) job_ = 0;
}
