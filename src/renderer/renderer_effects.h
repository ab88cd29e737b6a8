// What a transition of the supervisor leaves to be done once its lock is
// free, in order: sends, kills, waits, file removals, log lines. Each item
// names the job it belongs to, and the renderer by its adoption, so that
// what runs late reaches only its own job's files and renderer.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "comm/comm.h"
#include "env/log.h"
#include "env/paths.h"
#include "comm/packet.h"

struct RendererEffect {
  enum Kind : uint8_t {
    kToManager,
    kToRenderer,     // to the endpoint of the list
    kRemoveJobFiles,  // the job file of the list and its archive
    kKill,            // the adoption's renderer; its record stays
    kWaitDown,        // a bounded wait for the adoption's renderer, then its release
    kRelease,         // the adoption's record goes; value 1: killed first
    kWithdraw,
    kRecycle,
    kSetPriority,  // of the adoption's renderer; value and length: the priority words
    kLogEvent,     // tag: the event type
    kLogDebug,
    kLogLine,  // an event of the kind tag, its text in line
  };
  static constexpr int kLineSize = 240;
  Kind kind;
  uint32_t job;
  uint32_t generation;
  uint16_t tag;
  int32_t value;
  uint16_t length;
  uint32_t word;
  float seconds;
  uint8_t payload[kFrameResultSize];
  // A log line: its format (a literal) and its one argument, if any.
  const char* format;
  int arg;
  char line[kLineSize];
  int result;  // after the run: 1 when the send went out whole
};

class RendererEffects {
 public:
  // The most a transition leaves (a cancel's end: kill, log, report, wait,
  // recycle), with room to spare.
  static constexpr int kMax = 10;

  // The index of the item, for its result after the run.
  int ToManager(uint32_t job, uint16_t tagIndex, const void* payload, uint16_t length,
                int32_t value);
  int ToRenderer(uint32_t job, const ConnectionInfo& renderer, uint16_t tagIndex,
                 const void* payload, uint16_t length);
  void RemoveJobFiles(uint32_t job, const char* jobPath);
  void OnRenderer(RendererEffect::Kind kind, uint32_t job, uint32_t generation, int32_t value = 0);
  void Recycle(uint32_t job, float seconds);
  void Withdraw(uint32_t job);
  void SetPriority(uint32_t job, uint32_t generation, uint32_t withUser, uint32_t withoutUser);
  // The format is a literal with one int-sized argument at most.
  void LogEvent(uint32_t job, uint16_t type, const char* format, ...) KELVO_PRINTF(4, 5);
  void LogDebug(uint32_t job, const char* format, ...) KELVO_PRINTF(3, 4);
  // A line formatted now, from any arguments (a job's story).
  void LogLine(uint32_t job, uint16_t type, const char* format, ...) KELVO_PRINTF(4, 5);

  // Sends whose failure changes the state: applied after the run, to the
  // job they were for only.
  struct TrackedCancel {
    int index = -1;
    uint32_t job = 0;
    bool wasCancelled = false;
    bool wasWatched = false;
  };
  struct TrackedOrder {
    int index = -1;
    uint32_t job = 0;
    int32_t frame = 0;
  };
  TrackedCancel cancel;
  TrackedOrder order;

  int Count() const { return count_; }
  RendererEffect& At(int index) { return items_[index]; }
  const ConnectionInfo& Renderer() const { return renderer_; }
  const char* JobFile() const { return jobFile_; }
  int Result(int index) const { return index >= 0 && index < count_ ? items_[index].result : 0; }

 private:
  RendererEffect& Add(RendererEffect::Kind kind, uint32_t job);
  void Log(RendererEffect& item, const char* format, va_list args);
  RendererEffect items_[kMax];
  int count_ = 0;
  // One renderer endpoint and one job file a list: a transition reaches one
  // renderer and removes one job's files.
  ConnectionInfo renderer_;
  char jobFile_[kPathMax] = {};
};
