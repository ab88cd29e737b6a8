/*
 * Counts a waiter from before it locks until TookOver.
 */
#include "link/job_handover.h"

void JobHandover::AwaitTurn() {
  ++waiting_;
  turn_.lock();
}

void JobHandover::TookOver() { --waiting_; }

void JobHandover::Release() { turn_.unlock(); }
