// The frames: an assignment handed to the renderer, and the watchdog that
// resends results, reports lost frames and ends a renderer past its time.
#include <cstddef>

#include "env/log.h"
#include "env/metrics.h"
#include "renderer/renderer_supervisor.h"

namespace {

constexpr size_t kJobWordsOffset = 12;
constexpr float kUnacknowledgedRecycleDelay = 60.0f;
constexpr uint32_t kMsPerSecond = 1000;

FrameOrder OrderOf(const JobHeader& header, int32_t frame) {
  int32_t jobWords[4];
  for (int i = 0; i < 4; ++i) {
    jobWords[i] = static_cast<int32_t>(ReadU32(header.bytes + kJobWordsOffset + 4 * i));
  }
  return MakeFrameOrder(jobWords, frame);
}

}  // namespace

int RendererSupervisor::Assign(int32_t frame) {
  FrameOrder order;
  ConnectionInfo renderer;
  bool reachable;
  uint32_t job;
  {
    plat::MutexLock lock(mu_);
    // A cancelled renderer is going down: a frame handed to it would be lost
    // although the manager was told it was taken.
    if (cancelled_) {
      LogDebug("Frame %d refused: the job was cancelled\n", frame);
      return 0;
    }
    // A repeat counts as taken only once its order went out; a frame that
    // met a state which does not forward, or whose order failed, gets
    // another try.
    if (frame == assigned_ && frame == current_ && !owed_.IsOwed(frame)) return 1;
    assigned_ = frame;
    if (state_ != kRendererReady && state_ != kRendererCompleteSent) return 0;
    if (current_ == frame && !owed_.IsOwed(frame)) {
      LogDebug("Redundant %d frame assignment.\n", frame);
      return 1;
    }
    current_ = frame;
    order = OrderOf(header_, frame);
    // An owed frame's render time-out runs from its acknowledgement too.
    frameStartTick_ = system_.now();
    // The next frame ends the wait for the last result's acknowledgement,
    // whether its order reaches the renderer or not: a renderer gone since
    // is then watched as one that has no frame, and the frame reported.
    if (state_ == kRendererCompleteSent) state_ = kRendererReady;
    job = jobs_.Current();
    reachable = Reachable(&renderer);
  }
  bool sent = reachable &&
              peers_.ToRenderer(renderer, kRendererNewf, order.bytes, kFrameOrderSize, 0) != 0;
  {
    plat::MutexLock lock(mu_);
    if (sent) {
      owed_.Settle();
      if (job == jobs_.Current() && state_ == kRendererReady) state_ = kRendererRendering;
    } else {
      // The manager still hears AckFrame; the watchdog reports the frame if
      // the renderer never gets it.
      owed_.Owe(frame);
    }
  }
  if (sent) {
    LogDebug("Frame %d assigned to Kelvo\n", frame);
  } else {
    LogDebug("Error assigning frame %d to Kelvo.\n", frame);
  }
  return 1;
}

uint32_t RendererSupervisor::CancelGraceMs() const {
  float ackMs = limits_.ackTimeout * kMsPerSecond;
  return ackMs > 0 && ackMs < CancelWatch::kMaxGraceMs ? static_cast<uint32_t>(ackMs)
                                                       : CancelWatch::kMaxGraceMs;
}

// True when the renderer of this job had its time to go down after a cancel
// and was dealt with.
bool RendererSupervisor::EndPastItsCancel(uint32_t job) {
  {
    plat::MutexLock lock(mu_);
    uint32_t cancelledAt = 0;
    if (stopping_ || !cancelWatch_.Pending(job, &cancelledAt)) return false;
    // Unsigned: a wrap of the tick counter does no harm.
    if (system_.now() - cancelledAt < CancelGraceMs()) return false;
    cancelWatch_.Settle(job);
  }
  if (Alive()) {
    KillLaunched(job);
    LogEvent(kEventError, "Kelvo did not go down after its cancel: it was ended.");
  } else {
    LogEvent(kEventError, "Kelvo went down after its cancel, without a report.");
  }
  Retire(job);
  return true;
}

bool RendererSupervisor::LoadingOverdue(uint32_t job) {
  plat::MutexLock lock(mu_);
  if (job != jobs_.Current() || state_ != kRendererLoading || cancelled_) return false;
  // Unsigned: a wrap of the tick counter does no harm.
  return (system_.now() - arrivedAt_) / kMsPerSecond > limits_.loadTimeout;
}

void RendererSupervisor::WatchLoading(uint32_t job) {
  // A stop ends the renderer on purpose.
  if (Stopping()) return;
  bool alive = Alive();
  LoadingWatch::Verdict verdict;
  {
    plat::MutexLock lock(mu_);
    verdict = loadingWatch_.Check(job, alive, system_.now(), limits_.loadTimeout);
  }
  if (verdict == LoadingWatch::Verdict::kWait) return;
  if (verdict == LoadingWatch::Verdict::kDied) {
    LogEvent(kEventError, "Kelvo went down while loading the job, without a report.");
  } else {
    KillLaunched(job);
    LogEvent(kEventError, "Kelvo did not report ready within %u s: it was ended.",
             static_cast<unsigned>(limits_.loadTimeout));
  }
  {
    plat::MutexLock lock(mu_);
    loadingWatch_.Settle(job);
  }
  Retire(job);
}

// CompleteSent and ErrorSent: the result is resent until acknowledged, then
// given up on.
void RendererSupervisor::WatchResult(uint16_t state) {
  bool complete = state == kRendererCompleteSent;
  bool resend;
  {
    plat::MutexLock lock(mu_);
    // Unsigned: a wrap of the tick counter does no harm.
    uint32_t elapsed = system_.now() - resultSentAt_;
    if (state_ != state ||
        static_cast<double>(elapsed) < static_cast<double>(resultWaitSeconds_) * 1000.0) {
      return;
    }
    resend = resultRetries_-- != 0;
    if (resend) {
      resultWaitSeconds_ = limits_.ackTimeout;
      resultSentAt_ = system_.now();
    }
  }
  if (resend) {
    metrics::Count(metrics::kResultsResent);
    SendResult(complete, nullptr);
    return;
  }
  metrics::Count(metrics::kResultsGivenUp);
  LogEvent(kEventError, complete ? "Did not receive acknowledgment after frame complete.\n"
                                   "Shutting down."
                                 : "Did not receive acknowledgment after frame error.\n"
                                   "Shutting down.");
  peers_.Recycle(kUnacknowledgedRecycleDelay);
}

// Ready and Rendering: a renderer gone or past the render time-out.
void RendererSupervisor::WatchFrame(uint32_t job, uint16_t state) {
  int32_t frame;
  uint32_t startTick;
  {
    // A reception that begins meanwhile starts the frames of its own job.
    plat::MutexLock lock(mu_);
    frame = current_;
    startTick = frameStartTick_;
  }
  if (!Alive()) {
    // A stop ends the renderer on purpose.
    if (Stopping()) return;
    LogEvent(kEventError, "Kelvo went down abnormaly");
  } else {
    // Unsigned: a wrap of the tick counter does no harm.
    uint32_t elapsed = (system_.now() - startTick) / kMsPerSecond;
    if (elapsed <= limits_.renderTimeout) return;
    KillLaunched(job);
    LogEvent(kEventError, "Rebooting Kelvo by force due to timeout");
  }
  // In Ready a frame was lost only when its order never reached the renderer.
  int32_t owed = 0;
  bool wasOwed;
  bool current;
  {
    plat::MutexLock lock(mu_);
    wasOwed = owed_.Take(&owed);
    // The state of a newer job says nothing about this one's frame.
    current = job == jobs_.Current();
    if (current) state = state_;
  }
  if (wasOwed) {
    ReportLostFrame(owed);
  } else if (state != kRendererReady) {
    ReportLostFrame(frame);
  } else if (current) {
    // No frame was lost: the manager hears the node is idle, as it would
    // from a renderer that went down by itself.
    ReportGone(job);
  }
  Reset(job);
}

void RendererSupervisor::Watch() {
  // Read together: a reception that begins afterwards makes them stale, and
  // what this pass finds then concerns the renderer of this job only.
  uint32_t job;
  uint16_t state;
  {
    plat::MutexLock lock(mu_);
    job = jobs_.Current();
    state = state_;
  }
  if (state != kRendererIdle && state != kRendererUserSession && EndPastItsCancel(job)) return;
  switch (state) {
    case kRendererCompleteSent:
    case kRendererErrorSent:
      WatchResult(state);
      return;
    case kRendererReady:
    case kRendererRendering:
      WatchFrame(job, state);
      return;
    case kRendererLoading:
      WatchLoading(job);
      return;
    default:  // Idle, UserSession
      return;
  }
}
