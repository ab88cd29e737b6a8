#include <cstddef>

#include "env/log.h"
#include "link/packet.h"
#include "platform/process.h"
#include "server/render_server.h"

namespace {

constexpr size_t kJobWordsOffset = 12;
constexpr float kUnacknowledgedRecycleDelay = 60.0f;
constexpr uint32_t kMsPerSecond = 1000;

}  // namespace

int RenderServer::AcceptAssignment(int32_t frame) {
  // A cancelled renderer is going down: a frame handed to it would be lost
  // although the manager was told it was taken.
  if (jobCancelled) {
    LogDebug("Frame %d refused: the job was cancelled\n", frame);
    return 0;
  }
  // A repeat counts as taken only once its order went out; a frame that met
  // a state which does not forward, or whose order failed, gets another try.
  if (frame == assignedFrame && frame == currentFrame && !owedFrame_.IsOwed(frame)) return 1;
  assignedFrame = frame;
  uint16_t state = rendererTimer.state;
  if (state == kRendererReady || state == kRendererCompleteSent) return AssignFrame();
  return 0;
}

int RenderServer::AssignFrame() {
  int32_t frame = assignedFrame;
  if (currentFrame == frame && !owedFrame_.IsOwed(frame)) {
    LogDebug("Redundant %d frame assignment.\n", frame);
    return 1;
  }
  currentFrame = frame;
  JobHeader header;
  CopyJobHeader(header);
  int32_t jobWords[4];
  for (int i = 0; i < 4; ++i) {
    jobWords[i] = static_cast<int32_t>(ReadU32(header.bytes + kJobWordsOffset + 4 * i));
  }
  FrameOrder order = MakeFrameOrder(jobWords, frame);
  // An owed frame's render time-out runs from its acknowledgement too.
  frameStartTick = TimerClockNow();
  if (SendToRenderer(kRendererNewf, order.bytes, kFrameOrderSize, 0)) {
    owedFrame_.Settle();
    rendererTimer.state = kRendererRendering;
    LogDebug("Frame %d assigned to Kelvo\n", frame);
  } else {
    // The manager still hears AckFrame; the watchdog reports the frame if
    // the renderer never gets it.
    owedFrame_.Owe(frame);
    LogDebug("Error assigning frame %d to Kelvo.\n", frame);
  }
  return 1;
}

void RenderServer::BeginJobFrames() {
  assignedFrame = -2;
  currentFrame = -1;
  owedFrame_.Settle();
}

uint32_t RenderServer::CancelGraceMs() const {
  float ackMs = ackTimeout * kMsPerSecond;
  return ackMs > 0 && ackMs < CancelWatch::kMaxGraceMs ? static_cast<uint32_t>(ackMs)
                                                       : CancelWatch::kMaxGraceMs;
}

bool RenderServer::EndRendererPastItsCancel(uint32_t job) {
  uint32_t cancelledAt = 0;
  if (ShuttingDown() || !cancelWatch_.Pending(job, &cancelledAt)) return false;
  // Unsigned: a wrap of the tick counter does no harm.
  if (TimerClockNow() - cancelledAt < CancelGraceMs()) return false;
  cancelWatch_.Settle(job);
  if (RendererAlive()) {
    KillRendererOf(job);
    LogEvent(kEventError, "Kelvo did not go down after its cancel: it was ended.");
  } else {
    LogEvent(kEventError, "Kelvo went down after its cancel, without a report.");
  }
  RetireRenderer(job);
  return true;
}

void RenderServer::WatchLoadingRenderer(uint32_t job) {
  // A stop ends the renderer on purpose.
  if (ShuttingDown()) return;
  bool alive = RendererAlive() != 0;
  LoadingWatch::Verdict verdict = loadingWatch_.Check(job, alive, TimerClockNow(), loadTimeout);
  if (verdict == LoadingWatch::Verdict::kWait) return;
  if (verdict == LoadingWatch::Verdict::kDied) {
    LogEvent(kEventError, "Kelvo went down while loading the job, without a report.");
  } else {
    KillRendererOf(job);
    LogEvent(kEventError, "Kelvo did not report ready within %u s: it was ended.",
             static_cast<unsigned>(loadTimeout));
  }
  loadingWatch_.Settle(job);
  RetireRenderer(job);
}

void RenderServer::ReportLostFrame(int32_t frame) {
  FrameResult rebooted = MakeFrameResult(frame, 1, "Kelvo rebooted");
  SendToManager(kTagFrer, rebooted.bytes, kFrameResultSize, 0);
}

void RenderServer::ReportOwedFrame() {
  int32_t owed = 0;
  if (owedFrame_.Take(&owed)) ReportLostFrame(owed);
}

void RenderServer::WatchRenderer() {
  // Read before the state: a reception that begins meanwhile makes it stale,
  // and what this pass found then concerns the renderer of this job only.
  const uint32_t job = CurrentJob();
  uint16_t state = rendererTimer.state;
  if (state != kRendererIdle && state != kRendererUserSession && EndRendererPastItsCancel(job)) {
    return;
  }
  switch (state) {
    case kRendererCompleteSent:
    case kRendererErrorSent: {
      if (!rendererTimer.IsTimeout()) return;
      bool complete = state == kRendererCompleteSent;
      if (rendererTimer.retries.fetch_sub(1) != 0) {
        if (complete) {
          SendFrameComplete(nullptr);
        } else {
          SendFrameError(nullptr);
        }
        rendererTimer.seconds = ackTimeout;
        rendererTimer.Start();
        return;
      }
      LogEvent(kEventError, complete ? "Did not receive acknowledgment after frame complete.\n"
                                       "Shutting down."
                                     : "Did not receive acknowledgment after frame error.\n"
                                       "Shutting down.");
      Recycle(kUnacknowledgedRecycleDelay);
      return;
    }
    case kRendererReady:
    case kRendererRendering:
      break;
    case kRendererLoading:
      WatchLoadingRenderer(job);
      return;
    default:  // Idle, UserSession
      return;
  }

  // A reception that begins meanwhile starts the frames of its own job.
  const int32_t frame = currentFrame;
  if (!RendererAlive()) {
    // A stop ends the renderer on purpose.
    if (ShuttingDown()) return;
    LogEvent(kEventError, "Kelvo went down abnormaly");
  } else {
    // Unsigned: a wrap of the tick counter does no harm.
    uint32_t elapsed = (TimerClockNow() - frameStartTick.load()) / kMsPerSecond;
    if (elapsed <= renderTimeout) return;
    KillRendererOf(job);
    LogEvent(kEventError, "Rebooting Kelvo by force due to timeout");
  }
  // In Ready a frame was lost only when its order never reached the renderer.
  int32_t owed = 0;
  if (owedFrame_.Take(&owed)) {
    ReportLostFrame(owed);
  } else {
    // The state of a newer job says nothing about this one's frame.
    bool current = job == CurrentJob();
    if (current) state = rendererTimer.state;
    if (state != kRendererReady) {
      ReportLostFrame(frame);
    } else if (current) {
      // No frame was lost: the manager hears the node is idle, as it would
      // from a renderer that went down by itself.
      ReportRendererGone();
    }
  }
  ResetRenderer(job);
}
