// The node's metrics: process-wide counters and gauges in atomics, so that
// any thread counts without a lock and a scrape reads them without waiting
// for anyone; and their text in the Prometheus exposition format 0.0.4.
// Counters only rise while the process runs.
#pragma once

#include <cstdint>
#include <string>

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

uint64_t Read(Counter counter);
int64_t Read(Gauge gauge);
uint16_t ReadState(StateGauge gauge);

struct BuildInfo {
  const char* version;
  const char* system;
};

// Every family with its # HELP and # TYPE lines; nowTick is the timer
// clock's now, against which the manager's silence is measured.
std::string RenderText(const BuildInfo& build, uint32_t nowTick);

// The content type of RenderText's output.
extern const char kContentType[];

}  // namespace metrics
