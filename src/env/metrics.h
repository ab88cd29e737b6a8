// The node's metrics: process-wide counters and gauges in atomics, so that
// any thread counts without a lock and a scrape reads them without waiting
// for anyone; and their text in the Prometheus exposition format 0.0.4.
// Counters only rise while the process runs.
#pragma once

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

uint64_t Read(Counter counter);
int64_t Read(Gauge gauge);
uint16_t ReadState(StateGauge gauge);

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

// Every family with its # HELP and # TYPE lines; nowTick is the timer
// clock's now, against which the manager's silence is measured.
std::string RenderText(const BuildInfo& build, uint32_t nowTick,
                       const ScrapeReadings& readings = ScrapeReadings());

// The content type of RenderText's output.
extern const char kContentType[];

}  // namespace metrics
