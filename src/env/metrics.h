// The node's metrics: a server's counters and gauges in atomics, so that
// any thread counts without a lock and a scrape reads them without waiting
// for anyone; and their text in the Prometheus exposition format 0.0.4.
// Counters only rise while their registry lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/process.h"

namespace metrics {

// A counter of a labelled family is one entry per label value.
enum Counter : uint8_t {
  kJobsReceived,
  kJobsRefusedBadName,
  kJobsRefusedPathTooLong,
  kJobsRefusedArchiveOnJobFile,
  kJobsRefusedNoRoom,
  kJobsRefusedWriteFailed,
  kJobsRefusedIncomplete,
  kJobsRefusedShuttingDown,
  kJobsRefusedNoMemory,
  kJobBytesReceived,
  kRendererLaunches,
  kRendererFailedStarts,
  kRenderersEndedByForce,
  kFramesCompleted,
  kFramesInError,
  kResultsResent,
  kResultsGivenUp,
  kFramesLost,
  kDatagramsDroppedDamaged,
  kDatagramsDroppedNotManager,
  kDatagramsDroppedNotThisMachine,
  kDatagramsDroppedImpostor,
  kDatagramsDroppedNoFrameOutstanding,
  kDatagramsDroppedWrongSize,
  kDatagramsDroppedNotJudged,
  kConnectionsRefusedStranger,
  kConnectionsRefusedTooMany,
  kArchiveCommandsRun,
  kArchiveCommandsFailed,
  kCounterCount,
};

enum Gauge : uint8_t {
  kSessionsOpen,
  kJobNumber,  // the job on hand, 0 before the first
  kFrame,      // the frame being rendered, -1 for none
  kGaugeCount,
};

// A state machine's state: one series per state, 1 for the current one.
enum StateGauge : uint8_t {
  kRegistrationState,  // RegistrationState numbers
  kKeepAliveState,     // KeepAliveState numbers
  kRendererState,      // RendererState numbers
  kStateGaugeCount,
};

struct BuildInfo {
  const char* version;
  const char* system;
};

// What a scrape reads from the system as it is taken; a family whose
// reading is not known shows no sample.
struct ScrapeReadings {
  int64_t tempFreeBytes = -1;
  int rendererInstalled = -1;  // 0 or 1
  bool processKnown = false;
  plat::SelfUsage process;
};

// Upper bounds of the frame histogram: a preview takes seconds, a film frame
// hours.
constexpr uint64_t kFrameBuckets[] = {1,   5,    15,   30,   60,   120,  300,
                                      600, 1200, 1800, 3600, 7200, 14400};
constexpr size_t kFrameBucketCount = sizeof kFrameBuckets / sizeof kFrameBuckets[0];

// One server's metrics; every operation may run on any thread at once.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Count(Counter counter);
  void Add(Counter counter, uint64_t amount);
  void Set(Gauge gauge, int64_t value);
  void Shift(Gauge gauge, int64_t delta);
  void SetState(StateGauge gauge, uint16_t state);
  // The manager was heard at tick (milliseconds of the timer clock).
  void NoteManagerHeard(uint32_t tick);
  // The server started at this wall-clock time, in seconds since 1970.
  void NoteStart(int64_t unixSeconds);

  // A frame has ended, completed or in error. Its wall time goes into the
  // histogram of completed frames; its processor time onto the renderer's
  // counter whatever the outcome; its peak memory (0: not known) and its end
  // (seconds since 1970) into the last frame's gauges.
  void ObserveFrame(double wallSeconds, double cpuSeconds, uint64_t peakBytes,
                    int64_t endUnixSeconds, bool completed);
  // The memory the renderer's tree uses now (0 while none runs).
  void SetRendererMemory(uint64_t bytes);

  uint64_t Read(Counter counter) const;
  int64_t Read(Gauge gauge) const;
  uint16_t ReadState(StateGauge gauge) const;

  // Every family with its # HELP and # TYPE lines; nowTick is the timer
  // clock's now, against which the manager's silence is measured.
  std::string RenderText(const BuildInfo& build, uint32_t nowTick,
                         const ScrapeReadings& readings = ScrapeReadings()) const;

 private:
  void RenderBuild(std::string& out, const BuildInfo& build) const;
  void RenderStates(std::string& out) const;
  void RenderSilence(std::string& out, uint32_t nowTick) const;
  void RenderGauges(std::string& out) const;
  void RenderCounters(std::string& out) const;
  void RenderFrames(std::string& out) const;

  std::atomic<uint64_t> counters_[kCounterCount] = {};
  std::atomic<int64_t> gauges_[kGaugeCount] = {{0}, {0}, {-1}};
  std::atomic<uint16_t> states_[kStateGaugeCount] = {};
  std::atomic<bool> managerHeard_{false};
  std::atomic<uint32_t> managerHeardTick_{0};
  std::atomic<int64_t> startSeconds_{0};
  // Each frame in one bucket alone (the last: above every bound); a scrape
  // adds them up, so that its count is always the sum of its buckets.
  std::atomic<uint64_t> frameBuckets_[kFrameBucketCount + 1] = {};
  // Seconds of frames as integers of microseconds, so that plain atomics
  // add them.
  std::atomic<uint64_t> frameMicrosSum_{0};
  std::atomic<uint64_t> rendererCpuMicros_{0};
  std::atomic<uint64_t> rendererMemory_{0};
  std::atomic<uint64_t> framePeakBytes_{0};
  std::atomic<int64_t> lastFrameEnd_{0};
};

// The content type of RenderText's output.
extern const char kContentType[];

}  // namespace metrics
