// A job's story in the log: its renderer's start, each frame's end with what
// it cost, the job's end. One line a step, in a fixed order of key=value
// fields, so that a log shipper can parse it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "env/log.h"
#include "renderer/renderer_supervisor.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kCostSize = 64;

}  // namespace

// Jobs are numbered from 2 on inside (1 stands for the time before the
// first); the log counts them as the metrics do, from 1.
uint32_t RendererSupervisor::ShownJob(uint32_t job) { return job > 1 ? job - 1 : 0; }

void RendererSupervisor::NoteUsage(const plat::TreeUsage& usage) {
  if (!usage.known) return;
  lastUsage_ = usage;
  metrics_.SetRendererMemory(usage.memoryBytes);
  uint64_t memory = usage.memoryBytes != 0 ? usage.memoryBytes : usage.peakMemoryBytes;
  if (memory > framePeakBytes_) framePeakBytes_ = memory;
}

void RendererSupervisor::StartFrameCost() {
  frameCpuStartMs_ = lastUsage_.known ? lastUsage_.cpuMs : 0;
  framePeakBytes_ = lastUsage_.known ? lastUsage_.memoryBytes : 0;
}

// result: "completed", "error" or "lost"; text: the renderer's own, for an
// error.
void RendererSupervisor::LogFrameEnd(int32_t frame, const char* result, const char* text,
                                     RendererEffects& fx) {
  uint32_t job = jobs_.Current();
  double wall = (eventNow_ - frameStartTick_) / 1000.0;
  char cost[kCostSize] = "cpu_s=unknown peak_mib=unknown";
  uint64_t cpu = 0;
  if (lastUsage_.known) {
    // A process that ended during a sample may have been missed by it.
    cpu = lastUsage_.cpuMs >= frameCpuStartMs_ ? lastUsage_.cpuMs - frameCpuStartMs_ : 0;
    std::snprintf(cost, sizeof cost, "cpu_s=%.1f peak_mib=%.1f", cpu / 1000.0,
                  static_cast<double>(framePeakBytes_) / kMiB);
  }
  bool completed = std::strcmp(result, "completed") == 0;
  if (completed) {
    ++framesCompleted_;
  } else {
    ++framesInError_;
  }
  metrics_.ObserveFrame(wall, cpu / 1000.0, framePeakBytes_,
                        static_cast<int64_t>(std::time(nullptr)), completed);
  if (text == nullptr) {
    fx.LogLine(job, kEventInfo, "Frame ended: job=%u frame=%d result=%s wall_s=%.1f %s",
               ShownJob(job), frame, result, wall, cost);
    return;
  }
  fx.LogLine(job, kEventInfo, "Frame ended: job=%u frame=%d result=%s wall_s=%.1f %s error=\"%s\"",
             ShownJob(job), frame, result, wall, cost, text);
}

void RendererSupervisor::LogResult(const Packet& packet, bool complete, RendererEffects& fx) {
  FrameResult result;
  std::memcpy(result.bytes, PacketPayload(packet), kFrameResultSize);
  char text[kFrameTextSize + 1] = {};
  std::memcpy(text, result.bytes + 8, kFrameTextSize);
  LogFrameEnd(FrameResultFrame(result), complete ? "completed" : "error",
              complete ? nullptr : text, fx);
}

void RendererSupervisor::LogJobEnd(RendererEffects& fx) {
  if (!jobOpen_) return;
  jobOpen_ = false;
  uint32_t job = jobs_.Current();
  fx.LogLine(job, kEventInfo,
             "Job ended: job=%u frames_completed=%u frames_in_error=%u seconds=%u",
             ShownJob(job), framesCompleted_, framesInError_,
             static_cast<unsigned>((eventNow_ - arrivedAt_) / 1000));
}
