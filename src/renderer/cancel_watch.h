// The time a renderer has to go down once it was told to cancel: one that
// ignores the cancel (or dies without a report) would otherwise keep the node
// busy, and its result waits resending, for as long as it runs.
// Not locked: its owner (RendererSupervisor) holds its own lock around it.
#pragma once

#include <cstdint>

class CancelWatch {
 public:
  // The grace is the acknowledgement time-out, so that a cancelled job's
  // result is never resent, but no longer than this.
  static constexpr uint32_t kMaxGraceMs = 30000;

  // The renderer of this job was told to cancel at now (milliseconds); the
  // first cancel counts.
  void Cancelled(uint32_t job, uint32_t now);
  // True while the renderer of this job has a cancel pending, with the time
  // the cancel went out.
  bool Pending(uint32_t job, uint32_t* cancelledAt);
  // The renderer of this job is down, or dealt with.
  void Settle(uint32_t job);

 private:
  uint32_t job_ = 0;  // 0: no cancel is pending
  uint32_t cancelledAt_ = 0;
};
