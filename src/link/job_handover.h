// The hand-over from the job on hand to one that has arrived whole. Jobs take
// over one at a time, and each holds its turn through its unpacking and its
// launch; a job that waits for its turn makes the archive command of the
// one holding it end, since that job is being replaced.
#pragma once

#include <atomic>

#include "platform/mutex.h"

class JobHandover {
 public:
  // Blocks until it is this job's turn; until TookOver, LaterJobWaits gives
  // true to the job that holds the turn.
  void AwaitTurn() ACQUIRE(turn_);
  // The job is now the one on hand (or gave up its turn's claim).
  void TookOver();
  // Ends the turn.
  void Release() RELEASE(turn_);
  // A job that arrived later waits for the turn.
  bool LaterJobWaits() const { return waiting_.load() > 0; }

 private:
  // The turn itself: it guards no data, held from AwaitTurn to Release.
  plat::Mutex turn_;
  std::atomic<int> waiting_{0};
};
