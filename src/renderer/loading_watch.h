// Watches a renderer between its launch and its first report: one that dies
// without a word, or that does not report in within the loading time-out,
// would otherwise hold the node in Loading until the manager gives up on it.
// Not locked: its owner (RendererSupervisor) holds its own lock around it.
#pragma once

#include <cstdint>

class LoadingWatch {
 public:
  enum class Verdict { kWait, kOverdue, kDied };

  // A renderer goes down by itself with a report, which comes a moment
  // before its exit; this long after the exit is seen, none is coming.
  static constexpr uint32_t kReportGraceMs = 1000;

  // The renderer of this job was started at now (milliseconds).
  void Launched(uint32_t job, uint32_t now);
  // What became of the loading renderer of this job: kWait while there is
  // none (the job is not launched yet, or that renderer was dealt with).
  Verdict Check(uint32_t job, bool alive, uint32_t now, uint32_t timeoutSeconds);
  // The renderer of this job needs no more watching.
  void Settle(uint32_t job);

 private:
  uint32_t job_ = 0;  // 0: none is watched
  uint32_t launchedAt_ = 0;
  bool exitSeen_ = false;
  uint32_t exitSeenAt_ = 0;
};
