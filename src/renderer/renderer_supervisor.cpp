// The supervisor's events from the manager's side, the way back to idle,
// and the running of what each transition leaves to do.
#include "renderer/renderer_supervisor.h"

#include <cstdio>
#include <cstring>

#include "env/log.h"
#include "env/job_paths.h"
#include "platform/platform.h"

namespace {

constexpr float kUserSessionRecycleDelay = 6.0f;

void RemoveJobFiles(const char* jobPath) {
  if (jobPath[0] == 0) return;
  if (FileExists(jobPath)) plat::RemoveFile(jobPath);
  char archive[kPathMax];
  if (MakeArchivePath(jobPath, archive) && FileExists(archive)) plat::RemoveFile(archive);
}

}  // namespace

RendererSupervisor::RendererSupervisor(RendererPeers& peers, const RendererLimits& limits,
                                       metrics::Registry& metrics, const RendererSystem& system)
    : limits_(limits), metrics_(metrics), now_(system.now), system_(system), peers_(&peers) {
  Section section(*this);
}

// The clock is read once an event, before its lock: what a slow clock does
// (a test's interleaving) never runs under it.
RendererSupervisor::Section::Section(const RendererSupervisor& owner) NO_THREAD_SAFETY_ANALYSIS
    : owner_(owner) {
  uint32_t now = owner_.now_();
  owner_.mu_.lock();
  owner_.eventNow_ = now;
}

// Not analysed: the analysis cannot see that the owner's lock is the one
// this section holds.
RendererSupervisor::Section::~Section() NO_THREAD_SAFETY_ANALYSIS {
  owner_.Publish();
  owner_.mu_.unlock();
}

RendererSupervisor::Outside::Outside(RendererSupervisor& owner) : owner_(owner) {
  owner_.outside_.Enter();
}

RendererSupervisor::Outside::~Outside() NO_THREAD_SAFETY_ANALYSIS { owner_.outside_.Leave(); }

void RendererSupervisor::Publish() const {
  RendererSnapshot now{state_,
                       jobs_.Current(),
                       current_,
                       assigned_,
                       cancelled_,
                       frameStartTick_,
                       processId_,
                       renderer_.address,
                       renderer_.udpSocket != -1 ? renderer_.remotePort : uint16_t{0}};
  plat::MutexLock lock(snapshotMu_);
  published_ = now;
}

RendererSnapshot RendererSupervisor::Observe() const {
  plat::MutexLock lock(snapshotMu_);
  return published_;
}

void RendererSupervisor::CopyJob(JobHeader* header, char* jobPath) const {
  Section section(*this);
  if (header != nullptr) *header = header_;
  if (jobPath != nullptr) std::snprintf(jobPath, kPathMax, "%s", jobPath_);
}

void RendererSupervisor::Stop() {
  Section section(*this);
  stopping_ = true;
  stopRequested_ = true;
}

RendererSupervisor::Probe RendererSupervisor::ProbeProcess(bool measure) {
  Outside outside(*this);
  return process_.ProbeNow(measure ? system_.usage : nullptr);
}

bool RendererSupervisor::AliveNow(const Probe& probe) const {
  return generation_ != 0 && probe.generation == generation_ && probe.alive;
}

bool RendererSupervisor::Alive() {
  Outside outside(*this);
  return process_.ProbeNow().alive;
}

bool RendererSupervisor::ManagerGoingDown() {
  Outside outside(*this);
  return peers_->ManagerGoingDown();
}

void RendererSupervisor::Run(RendererEffects& effects) {
  {
    Outside outside(*this);
    for (int i = 0; i < effects.Count(); ++i) RunItem(effects, effects.At(i));
  }
  const RendererEffects::TrackedCancel& cancel = effects.cancel;
  const RendererEffects::TrackedOrder& order = effects.order;
  bool cancelLost = cancel.index >= 0 && effects.Result(cancel.index) == 0;
  bool orderLost = order.index >= 0 && effects.Result(order.index) == 0;
  if (cancelLost || orderLost) SendsFailed(cancelLost ? &cancel : nullptr, orderLost ? &order : nullptr);
}

// A cancel that did not go out leaves the renderer as it was; a frame whose
// order did not is owed a report. A job replaced meanwhile is left alone:
// its adoption settled both.
void RendererSupervisor::SendsFailed(const RendererEffects::TrackedCancel* cancel,
                                     const RendererEffects::TrackedOrder* order) {
  RendererEffects fx;
  {
    Section section(*this);
    uint32_t job = jobs_.Current();
    if (cancel != nullptr && cancel->job == job) {
      if (!cancel->wasCancelled) cancelled_ = false;
      if (!cancel->wasWatched) cancelWatch_.Settle(job);
    }
    if (order != nullptr && order->job == job && current_ == order->frame) {
      if (state_ == kRendererRendering) state_ = kRendererReady;
      Owe(order->frame, fx);
    }
  }
  Run(fx);
}

void RendererSupervisor::RunItem(RendererEffects& effects, RendererEffect& item) {
  switch (item.kind) {
    case RendererEffect::kToManager:
      item.result = peers_->ToManager(item.tag, item.payload, item.length, item.value);
      return;
    case RendererEffect::kToRenderer:
      item.result =
          peers_->ToRenderer(effects.Renderer(), item.tag, item.payload, item.length, 0);
      return;
    case RendererEffect::kRemoveJobFiles:
      RemoveJobFiles(effects.JobFile());
      return;
    case RendererEffect::kKill:
      item.result = process_.Kill(item.generation);
      return;
    case RendererEffect::kWaitDown:
      WaitDown(item.generation);
      return;
    case RendererEffect::kRelease:
      process_.Release(item.generation, item.value != 0);
      return;
    case RendererEffect::kWithdraw:
      peers_->Withdraw();
      return;
    case RendererEffect::kRecycle:
      peers_->Recycle(item.seconds);
      return;
    case RendererEffect::kSetPriority:
      ApplyPriority(item);
      return;
    case RendererEffect::kLogEvent:
      ::LogEvent(item.tag, item.format, item.arg);
      return;
    case RendererEffect::kLogDebug:
      ::LogDebug(item.format, item.arg);
      return;
    case RendererEffect::kLogLine:
      ::LogEvent(item.tag, "%s", item.line);
      return;
  }
}

int RendererSupervisor::AdoptJob(const JobHeader& header, const char* jobPath, uint32_t* job,
                                 bool archived) {
  RendererEffects fx;
  {
    Section section(*this);
    if (stopping_) return 0;
    LogJobEnd(fx);
    AdoptLocked(header, jobPath, job, archived);
  }
  Run(fx);
  return 1;
}

void RendererSupervisor::AdoptLocked(const JobHeader& header, const char* jobPath, uint32_t* job,
                                     bool archived) {
  state_ = kRendererLoading;
  jobs_.NewJob(renderer_.address, renderer_.remotePort);
  jobOpen_ = true;
  framesCompleted_ = 0;
  framesInError_ = 0;
  *job = jobs_.Current();
  cancelled_ = false;
  frameStartTick_ = eventNow_;
  arrivedAt_ = frameStartTick_;
  loadsFromArrival_ = archived;
  assigned_ = -2;
  current_ = -1;
  owed_.Settle();
  header_ = header;
  std::snprintf(jobPath_, sizeof jobPath_, "%s", jobPath);
}

bool RendererSupervisor::Reachable(const Probe& probe) const {
  return state_ != kRendererIdle && renderer_.udpSocket != -1 && AliveNow(probe);
}

// The cancel goes to the renderer of the job on hand when it can be reached;
// the job's files go either way. The index of the cancel's send, or -1.
int RendererSupervisor::CancelAndRemoveJobFilesLocked(const Probe& probe, RendererEffects& fx) {
  uint32_t job = jobs_.Current();
  int sent = -1;
  if (Reachable(probe)) {
    sent = fx.ToRenderer(job, renderer_, kRendererCanc, nullptr, 0);
    uint32_t cancelledAt = 0;
    fx.cancel = RendererEffects::TrackedCancel{sent, job, cancelled_,
                                               cancelWatch_.Pending(job, &cancelledAt)};
    cancelled_ = true;
    cancelWatch_.Cancelled(job, eventNow_);
  }
  fx.RemoveJobFiles(job, jobPath_);
  return sent;
}

int RendererSupervisor::CancelAndRemoveJobFiles() {
  Probe probe = ProbeProcess();
  RendererEffects fx;
  int sent;
  {
    Section section(*this);
    sent = CancelAndRemoveJobFilesLocked(probe, fx);
  }
  Run(fx);
  return fx.Result(sent);
}

void RendererSupervisor::OnCalledOff(bool endOfJob) {
  Probe probe = ProbeProcess();
  RendererEffects fx;
  {
    Section section(*this);
    // A renderer that is still loading has no known endpoint yet: the
    // cancellation waits for its KVRD.
    if (state_ == kRendererLoading) {
      cancelled_ = true;
    } else {
      CancelAndRemoveJobFilesLocked(probe, fx);
    }
    if (endOfJob && state_ == kRendererIdle) {
      fx.ToManager(jobs_.Current(), kTagAack, nullptr, 0, kAckIdle);
    }
  }
  Run(fx);
}

void RendererSupervisor::OnAcknowledged(int32_t ack) {
  Section section(*this);
  if (ack == kAckResult && state_ == kRendererCompleteSent) {
    state_ = kRendererReady;
  } else if (ack == kAckReset) {
    state_ = kRendererIdle;
  }
}

void RendererSupervisor::OnPriority(uint32_t withUser, uint32_t withoutUser) {
  LogDebug("Priority and Schedule received\n");
  RendererEffects fx;
  {
    Section section(*this);
    priorityWithUser_ = withUser;
    priorityWithoutUser_ = withoutUser;
    fx.SetPriority(jobs_.LaunchedJob(), generation_, withUser, withoutUser);
  }
  Run(fx);
}

// The result is kept, so that the watchdog can resend it.
void RendererSupervisor::SendResult(bool complete, RendererEffects& fx) {
  fx.LogDebug(jobs_.Current(), complete ? "Sending Frame Complete Message\n"
                                        : "Sending Frame Error Message\n");
  const FrameResult& kept = complete ? lastComplete_ : lastError_;
  fx.ToManager(jobs_.Current(), complete ? kTagFrcm : kTagFrer, kept.bytes, kFrameResultSize, 0);
}

void RendererSupervisor::ReportLostFrame(int32_t frame, RendererEffects& fx) {
  metrics_.Count(metrics::kFramesLost);
  LogFrameEnd(frame, "lost", nullptr, fx);
  FrameResult rebooted = MakeFrameResult(frame, 1, "Kelvo rebooted");
  fx.ToManager(jobs_.Current(), kTagFrer, rebooted.bytes, kFrameResultSize, 0);
}

// What the manager hears of the job's renderer gone down: a failed start
// while it was loading, else that the node is idle. Nothing for the renderer
// of the job before.
void RendererSupervisor::ReportGone(uint32_t job, bool managerDown, RendererEffects& fx) {
  if (job != jobs_.Current()) return;
  if (state_ == kRendererLoading && !cancelled_) {
    fx.LogDebug(job, "Error starting Kelvo\n");
    metrics_.Count(metrics::kRendererFailedStarts);
    FrameResult failure = MakeFrameResult(current_, 1, "Error starting Kelvo");
    fx.ToManager(job, kTagFrer, failure.bytes, kFrameResultSize, 0);
  } else if (state_ != kRendererUserSession && !managerDown) {
    fx.ToManager(job, kTagAack, nullptr, 0, kAckIdle);
  }
}

// The renderer of this job is gone or was ended: the manager hears of it
// unless a newer job has taken its place, and the node is reset.
void RendererSupervisor::Retire(uint32_t job, bool managerDown, RendererEffects& fx) {
  ReportGone(job, managerDown, fx);
  ResetLocked(job, fx);
}

void RendererSupervisor::EndUnlaunchedJob(uint32_t job) {
  bool managerDown = ManagerGoingDown();
  RendererEffects fx;
  {
    Section section(*this);
    if (job != jobs_.Current()) return;
    Retire(job, managerDown, fx);
  }
  Run(fx);
}

// No renderer will report going down: the manager hears that the node is
// idle from here, as it would from that report. A job replaced meanwhile is
// the later one's to sweep.
void RendererSupervisor::AbandonJob(uint32_t job) {
  bool managerDown = ManagerGoingDown();
  RendererEffects fx;
  {
    Section section(*this);
    if (job != jobs_.Current()) return;
    fx.RemoveJobFiles(job, jobPath_);
    ResetLocked(job, fx);
    if (!managerDown) fx.ToManager(job, kTagAack, nullptr, 0, kAckIdle);
  }
  Run(fx);
}

// The state goes back to idle at once; the renderer's record goes once it
// has gone down, a bounded wait outside.
void RendererSupervisor::ResetLocked(uint32_t job, RendererEffects& fx) {
  uint32_t current = jobs_.Current();
  if (job == RendererJobs::kCurrent) job = current;
  bool userSession = false;
  if (job != current) {
    // The job on hand and its renderer are left as they are.
    fx.LogDebug(job, "Kelvo of an earlier job is down\n");
    if (jobs_.LaunchedJob() != job || launching_) return;
  } else {
    LogJobEnd(fx);
    cancelWatch_.Settle(job);
    userSession = state_ == kRendererUserSession;
    state_ = kRendererIdle;
    renderer_ = ConnectionInfo();
    userPort_ = 0;
    current_ = -1;
    assigned_ = -2;
  }
  fx.OnRenderer(RendererEffect::kWaitDown, jobs_.LaunchedJob(), generation_);
  if (generation_ != 0) metrics_.SetRendererMemory(0);
  generation_ = 0;
  processId_ = 0;
  // A user's session withdrew the server from the manager.
  if (userSession) fx.Recycle(job, kUserSessionRecycleDelay);
}

void RendererSupervisor::Reset(uint32_t job) {
  RendererEffects fx;
  {
    Section section(*this);
    ResetLocked(job, fx);
  }
  Run(fx);
}
