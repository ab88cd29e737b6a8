// The frames: an assignment handed to the renderer, and the watchdog that
// resends results, reports lost frames and ends a renderer past its time.
#include <cstddef>

#include "env/log.h"
#include "renderer/renderer_supervisor.h"

namespace {

constexpr size_t kJobWordsOffset = 12;
constexpr float kUnacknowledgedRecycleDelay = 60.0f;
constexpr uint32_t kMsPerSecond = 1000;
constexpr uint32_t kUsageSampleMs = 500;

FrameOrder OrderOf(const JobHeader& header, int32_t frame) {
  int32_t jobWords[4];
  for (int i = 0; i < 4; ++i) {
    jobWords[i] = static_cast<int32_t>(ReadU32(header.bytes + kJobWordsOffset + 4 * i));
  }
  return MakeFrameOrder(jobWords, frame);
}

}  // namespace

// The order is handed over as decided: the frame counts as handed over from
// the decision. Only a send that fails is applied after it, to the job it
// was for (SendsFailed).
int RendererSupervisor::Assign(int32_t frame) {
  Probe probe = ProbeProcess();
  RendererEffects fx;
  int order = -1;
  int taken;
  {
    Section section(*this);
    taken = AssignLocked(frame, probe, fx, &order);
  }
  Run(fx);
  if (order >= 0 && fx.Result(order)) LogDebug("Frame %d assigned to Kelvo\n", frame);
  return taken;
}

int RendererSupervisor::AssignLocked(int32_t frame, const Probe& probe, RendererEffects& fx,
                                     int* order) {
  uint32_t job = jobs_.Current();
  // A cancelled renderer is going down: a frame handed to it would be lost
  // although the manager was told it was taken.
  if (cancelled_) {
    fx.LogDebug(job, "Frame %d refused: the job was cancelled\n", frame);
    return 0;
  }
  // A repeat counts as taken only once its order went out; a frame that
  // met a state which does not forward, or whose order failed, gets
  // another try.
  if (frame == assigned_ && frame == current_ && !owed_.IsOwed(frame)) return 1;
  assigned_ = frame;
  if (state_ != kRendererReady && state_ != kRendererCompleteSent) return 0;
  if (current_ == frame && !owed_.IsOwed(frame)) {
    fx.LogDebug(job, "Redundant %d frame assignment.\n", frame);
    return 1;
  }
  current_ = frame;
  // An owed frame's render time-out runs from its acknowledgement too.
  frameStartTick_ = eventNow_;
  // The next frame ends the wait for the last result's acknowledgement,
  // whether its order reaches the renderer or not: a renderer gone since
  // is then watched as one that has no frame, and the frame reported.
  if (!Reachable(probe)) {
    state_ = kRendererReady;
    Owe(frame, fx);
    return 1;
  }
  owed_.Settle();
  state_ = kRendererRendering;
  StartFrameCost();
  FrameOrder sent = OrderOf(header_, frame);
  *order = fx.ToRenderer(job, renderer_, kRendererNewf, sent.bytes, kFrameOrderSize);
  fx.order = RendererEffects::TrackedOrder{*order, job, frame};
  return 1;
}

// The manager still hears AckFrame; the watchdog reports the frame if the
// renderer never gets it.
void RendererSupervisor::Owe(int32_t frame, RendererEffects& fx) {
  owed_.Owe(frame);
  fx.LogDebug(jobs_.Current(), "Error assigning frame %d to Kelvo.\n", frame);
}

uint32_t RendererSupervisor::CancelGraceMs() const {
  float ackMs = limits_.ackTimeout * kMsPerSecond;
  return ackMs > 0 && ackMs < CancelWatch::kMaxGraceMs ? static_cast<uint32_t>(ackMs)
                                                       : CancelWatch::kMaxGraceMs;
}

// Ends the renderer while it is the one launched for this job; its record
// stays for the reset that follows.
void RendererSupervisor::KillLaunched(uint32_t job, RendererEffects& fx) {
  if (jobs_.LaunchedJob() != job) return;
  fx.OnRenderer(RendererEffect::kKill, job, generation_);
}

// True when the renderer of this job had its time to go down after a cancel
// and was dealt with.
bool RendererSupervisor::EndPastItsCancel(uint32_t job, const Probe& probe, bool managerDown,
                                          RendererEffects& fx) {
  uint32_t cancelledAt = 0;
  if (stopping_ || !cancelWatch_.Pending(job, &cancelledAt)) return false;
  // Unsigned: a wrap of the tick counter does no harm.
  if (eventNow_ - cancelledAt < CancelGraceMs()) return false;
  cancelWatch_.Settle(job);
  if (AliveNow(probe)) {
    KillLaunched(job, fx);
    fx.LogEvent(job, kEventError, "Kelvo did not go down after its cancel: it was ended.");
  } else {
    fx.LogEvent(job, kEventError, "Kelvo went down after its cancel, without a report.");
  }
  Retire(job, managerDown, fx);
  return true;
}

bool RendererSupervisor::LoadingOverdue(uint32_t job) {
  Section section(*this);
  if (job != jobs_.Current() || state_ != kRendererLoading || cancelled_) return false;
  // Unsigned: a wrap of the tick counter does no harm.
  return (eventNow_ - arrivedAt_) / kMsPerSecond > limits_.loadTimeout;
}

void RendererSupervisor::WatchLoading(uint32_t job, const Probe& probe, bool managerDown,
                                      RendererEffects& fx) {
  // A stop ends the renderer on purpose.
  if (stopping_) return;
  LoadingWatch::Verdict verdict =
      loadingWatch_.Check(job, AliveNow(probe), eventNow_, limits_.loadTimeout);
  if (verdict == LoadingWatch::Verdict::kWait) return;
  if (verdict == LoadingWatch::Verdict::kDied) {
    fx.LogEvent(job, kEventError, "Kelvo went down while loading the job, without a report.");
  } else {
    KillLaunched(job, fx);
    fx.LogEvent(job, kEventError, "Kelvo did not report ready within %u s: it was ended.",
                static_cast<unsigned>(limits_.loadTimeout));
  }
  loadingWatch_.Settle(job);
  Retire(job, managerDown, fx);
}

// CompleteSent and ErrorSent: the result is resent until acknowledged, then
// given up on.
void RendererSupervisor::WatchResult(RendererEffects& fx) {
  bool complete = state_ == kRendererCompleteSent;
  // Unsigned: a wrap of the tick counter does no harm.
  uint32_t elapsed = eventNow_ - resultSentAt_;
  if (static_cast<double>(elapsed) < static_cast<double>(resultWaitSeconds_) * 1000.0) return;
  if (resultRetries_-- != 0) {
    resultWaitSeconds_ = limits_.ackTimeout;
    resultSentAt_ = eventNow_;
    metrics_.Count(metrics::kResultsResent);
    SendResult(complete, fx);
    return;
  }
  metrics_.Count(metrics::kResultsGivenUp);
  fx.LogEvent(jobs_.Current(), kEventError,
              complete ? "Did not receive acknowledgment after frame complete.\nShutting down."
                       : "Did not receive acknowledgment after frame error.\nShutting down.");
  fx.Recycle(jobs_.Current(), kUnacknowledgedRecycleDelay);
}

// Ready and Rendering: a renderer gone or past the render time-out.
void RendererSupervisor::WatchFrame(uint32_t job, const Probe& probe, bool managerDown,
                                    RendererEffects& fx) {
  if (!AliveNow(probe)) {
    // A stop ends the renderer on purpose.
    if (stopping_) return;
    fx.LogEvent(job, kEventError, "Kelvo went down abnormaly");
  } else {
    // Unsigned: a wrap of the tick counter does no harm.
    uint32_t elapsed = (eventNow_ - frameStartTick_) / kMsPerSecond;
    if (elapsed <= limits_.renderTimeout) return;
    KillLaunched(job, fx);
    fx.LogEvent(job, kEventError, "Rebooting Kelvo by force due to timeout");
  }
  // In Ready a frame was lost only when its order never reached the renderer.
  int32_t owed = 0;
  if (owed_.Take(&owed)) {
    ReportLostFrame(owed, fx);
  } else if (state_ != kRendererReady) {
    ReportLostFrame(current_, fx);
  } else {
    // No frame was lost: the manager hears the node is idle, as it would
    // from a renderer that went down by itself.
    ReportGone(job, managerDown, fx);
  }
  ResetLocked(job, fx);
}

// The whole pass is one transition, on the job on hand and the renderer's
// liveness as it was probed at the pass's start.
void RendererSupervisor::Watch() {
  // Held reports wait for their launch; one that was never judged is here.
  if (!starting_.load() && holding_.load()) JudgeHeld();
  Probe probe = ProbeProcess(UsageDue());
  bool managerDown = ManagerGoingDown();
  RendererEffects fx;
  {
    Section section(*this);
    WatchLocked(probe, managerDown, fx);
  }
  Run(fx);
}

// What the tree uses is taken while it renders, twice a second at most.
bool RendererSupervisor::UsageDue() {
  if (Observe().state != kRendererRendering) return false;
  uint32_t now = now_();
  uint32_t last = sampledAt_.load();
  if (now - last < kUsageSampleMs) return false;
  return sampledAt_.compare_exchange_strong(last, now);
}

void RendererSupervisor::WatchLocked(const Probe& probe, bool managerDown, RendererEffects& fx) {
  uint32_t job = jobs_.Current();
  if (AliveNow(probe)) NoteUsage(probe.usage);
  if (state_ == kRendererIdle || state_ == kRendererUserSession) return;
  if (EndPastItsCancel(job, probe, managerDown, fx)) return;
  switch (state_) {
    case kRendererCompleteSent:
    case kRendererErrorSent:
      WatchResult(fx);
      return;
    case kRendererReady:
    case kRendererRendering:
      WatchFrame(job, probe, managerDown, fx);
      return;
    case kRendererLoading:
      WatchLoading(job, probe, managerDown, fx);
      return;
    default:
      return;
  }
}
