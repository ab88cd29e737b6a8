// The supervisor's events from the manager's side and the renderer's, who
// may speak for the renderer, and the way back to idle.
#include "renderer/renderer_supervisor.h"

#include <cstdio>
#include <cstring>

#include "env/log.h"
#include "env/metrics.h"
#include "link/job_paths.h"
#include "platform/platform.h"

namespace {

constexpr float kUserSessionRecycleDelay = 6.0f;

}  // namespace

RendererSupervisor::RendererSupervisor(RendererPeers& peers, const RendererLimits& limits,
                                       const RendererSystem& system)
    : peers_(peers), limits_(limits), system_(system) {}

RendererSnapshot RendererSupervisor::Observe() const {
  plat::MutexLock lock(mu_);
  return RendererSnapshot{state_,
                          jobs_.Current(),
                          current_,
                          assigned_,
                          cancelled_,
                          frameStartTick_,
                          process_.processId,
                          renderer_.address,
                          renderer_.udpSocket != -1 ? renderer_.remotePort : uint16_t{0}};
}

void RendererSupervisor::CopyJob(JobHeader* header, char* jobPath) const {
  plat::MutexLock lock(mu_);
  if (header != nullptr) *header = header_;
  if (jobPath != nullptr) std::snprintf(jobPath, kPathMax, "%s", jobPath_);
}

bool RendererSupervisor::Stopping() {
  plat::MutexLock lock(mu_);
  return stopping_;
}

bool RendererSupervisor::CancelledNow() {
  plat::MutexLock lock(mu_);
  return cancelled_;
}

void RendererSupervisor::Stop() {
  plat::MutexLock lock(mu_);
  stopping_ = true;
}

bool RendererSupervisor::AdoptJob(const JobHeader& header, const char* jobPath, uint32_t* job,
                                  bool archived) {
  plat::MutexLock lock(mu_);
  if (stopping_) return false;
  state_ = kRendererLoading;
  jobs_.NewJob(renderer_.address, renderer_.remotePort);
  *job = jobs_.Current();
  cancelled_ = false;
  frameStartTick_ = system_.now();
  arrivedAt_ = frameStartTick_;
  loadsFromArrival_ = archived;
  assigned_ = -2;
  current_ = -1;
  owed_.Settle();
  header_ = header;
  std::snprintf(jobPath_, sizeof jobPath_, "%s", jobPath);
  return true;
}

bool RendererSupervisor::Reachable(ConnectionInfo* renderer) {
  if (state_ == kRendererIdle || renderer_.udpSocket == -1 ||
      !plat::ProcessStillActive(process_)) {
    return false;
  }
  *renderer = renderer_;
  return true;
}

int RendererSupervisor::ToRenderer(uint16_t tagIndex, const void* payload, uint16_t length) {
  ConnectionInfo renderer;
  {
    plat::MutexLock lock(mu_);
    if (!Reachable(&renderer)) return 0;
  }
  return peers_.ToRenderer(renderer, tagIndex, payload, length, 0);
}

int RendererSupervisor::ToManager(uint16_t tagIndex, const void* payload, uint16_t length,
                                  int32_t value) {
  return peers_.ToManager(tagIndex, payload, length, value);
}

// The renderer of an earlier job, announced or not, is ended: frames of the
// job on hand would be rendered from its scene.
void RendererSupervisor::OnAnnounced(const ConnectionInfo& sender) {
  LogDebug("From Kelvo: Going Up (Ready to Render)\n");
  bool cancelled = false;
  uint32_t earlier;
  {
    plat::MutexLock lock(mu_);
    uint32_t job = verified_.JobOf(sender.address, sender.remotePort);
    earlier = job != jobs_.Current() ? job : 0;
    if (earlier == 0) {
      renderer_ = sender;
      cancelled = cancelled_;
      if (!cancelled) state_ = kRendererReady;
    }
  }
  if (earlier != 0) {
    LogDebug("Kelvo of an earlier job reported ready: it is ended\n");
    KillLaunched(earlier);
    Reset(earlier);
    return;
  }
  if (cancelled) {
    Cancel();
    return;
  }
  ToManager(kTagAack, nullptr, 0, kAckReady);
}

// The report names its renderer by the endpoint it came from: a late one of
// an earlier job's renderer says nothing about the job on hand, nor about a
// frame owed to that job's renderer.
void RendererSupervisor::OnDown(const ConnectionInfo& sender) {
  LogDebug("From Kelvo: Going Down\n");
  uint32_t job;
  int32_t owed = 0;
  bool report;
  {
    plat::MutexLock lock(mu_);
    job = JobOfSender(sender);
    report = job == jobs_.Current() && owed_.Take(&owed);
  }
  if (report) ReportLostFrame(owed);
  Retire(job);
}

void RendererSupervisor::OnUserSession(const ConnectionInfo& sender) {
  LogDebug("From Kelvo: Going Up (User)\n");
  peers_.Withdraw();
  plat::MutexLock lock(mu_);
  state_ = kRendererUserSession;
  userAddress_ = sender.address;
  userPort_ = sender.remotePort;
}

// KVFR and KVER: the result goes to the manager unless the job or the
// manager is going away; the acknowledgement wait runs in every case.
void RendererSupervisor::OnResult(const ConnectionInfo&, const Packet& packet) {
  // By its tag alone: the packet was checked when it was received.
  bool complete = std::memcmp(packet.bytes, kReceivedTags[kCodeKvfr], 4) == 0;
  LogDebug(complete ? "From Kelvo: Frame Complete\n" : "From Kelvo: Frame Error\n");
  metrics::Count(complete ? metrics::kFramesCompleted : metrics::kFramesInError);
  bool relay = !CancelledNow() && !peers_.ManagerGoingDown();
  if (relay) SendResult(complete, &packet);
  if (!complete) Cancel();
  plat::MutexLock lock(mu_);
  state_ = complete ? kRendererCompleteSent : kRendererErrorSent;
  resultWaitSeconds_ = limits_.ackTimeout;
  resultSentAt_ = system_.now();
  resultRetries_ = static_cast<int16_t>(limits_.ackRetries);
}

// The result is kept, so that the watchdog can resend it (packet null).
void RendererSupervisor::SendResult(bool complete, const Packet* packet) {
  LogDebug(complete ? "Sending Frame Complete Message\n" : "Sending Frame Error Message\n");
  FrameResult result;
  {
    plat::MutexLock lock(mu_);
    FrameResult& kept = complete ? lastComplete_ : lastError_;
    if (packet != nullptr) std::memcpy(kept.bytes, PacketPayload(*packet), kFrameResultSize);
    result = kept;
  }
  ToManager(complete ? kTagFrcm : kTagFrer, result.bytes, kFrameResultSize, 0);
}

void RendererSupervisor::OnCalledOff(bool endOfJob) {
  bool loading;
  {
    // A renderer that is still loading has no known endpoint yet: the
    // cancellation waits for its KVRD.
    plat::MutexLock lock(mu_);
    loading = state_ == kRendererLoading;
    if (loading) cancelled_ = true;
  }
  if (!loading) Cancel();
  if (!endOfJob) return;
  bool idle;
  {
    plat::MutexLock lock(mu_);
    idle = state_ == kRendererIdle;
  }
  if (idle) ToManager(kTagAack, nullptr, 0, kAckIdle);
}

void RendererSupervisor::OnAcknowledged(int32_t ack) {
  plat::MutexLock lock(mu_);
  if (ack == kAckResult && state_ == kRendererCompleteSent) {
    state_ = kRendererReady;
  } else if (ack == kAckReset) {
    state_ = kRendererIdle;
  }
}

void RendererSupervisor::OnPriority(uint32_t withUser, uint32_t withoutUser) {
  LogDebug("Priority and Schedule received\n");
  {
    plat::MutexLock lock(mu_);
    priorityWithUser_ = withUser;
    priorityWithoutUser_ = withoutUser;
  }
  ApplyPriority();
}

int RendererSupervisor::Cancel() {
  int sent = ToRenderer(kRendererCanc, nullptr, 0);
  if (sent) {
    plat::MutexLock lock(mu_);
    cancelled_ = true;
    cancelWatch_.Cancelled(jobs_.Current(), system_.now());
  }
  DeleteJobFiles();
  return sent;
}

void RendererSupervisor::DeleteJobFiles() {
  char jobPath[kPathMax];
  CopyJob(nullptr, jobPath);
  if (jobPath[0] == 0) return;
  if (FileExists(jobPath)) plat::RemoveFile(jobPath);
  char archive[kPathMax];
  if (MakeArchivePath(jobPath, archive) && FileExists(archive)) plat::RemoveFile(archive);
}

void RendererSupervisor::ReportLostFrame(int32_t frame) {
  metrics::Count(metrics::kFramesLost);
  FrameResult rebooted = MakeFrameResult(frame, 1, "Kelvo rebooted");
  ToManager(kTagFrer, rebooted.bytes, kFrameResultSize, 0);
}

// What the manager hears of the job's renderer gone down: a failed start
// while it was loading, else that the node is idle. Nothing for the renderer
// of the job before.
void RendererSupervisor::ReportGone(uint32_t job) {
  uint16_t state;
  bool cancelled;
  int32_t frame;
  {
    plat::MutexLock lock(mu_);
    if (job != jobs_.Current()) return;
    state = state_;
    cancelled = cancelled_;
    frame = current_;
  }
  if (state == kRendererLoading && !cancelled) {
    LogDebug("Error starting Kelvo\n");
    metrics::Count(metrics::kRendererFailedStarts);
    FrameResult failure = MakeFrameResult(frame, 1, "Error starting Kelvo");
    ToManager(kTagFrer, failure.bytes, kFrameResultSize, 0);
  } else if (state != kRendererUserSession && !peers_.ManagerGoingDown()) {
    ToManager(kTagAack, nullptr, 0, kAckIdle);
  }
}

// The renderer of this job is gone or was ended: the manager hears of it
// unless a newer job has taken its place, and the node is reset.
void RendererSupervisor::Retire(uint32_t job) {
  ReportGone(job);
  Reset(job);
}

void RendererSupervisor::EndUnlaunchedJob(uint32_t job) {
  {
    plat::MutexLock lock(mu_);
    if (job != jobs_.Current()) return;
  }
  Retire(job);
}

void RendererSupervisor::AbandonJob(uint32_t job) {
  DeleteJobFiles();
  // No renderer will report going down: the manager hears that the node is
  // idle from here, as it would from that report.
  Reset(job);
  if (!peers_.ManagerGoingDown()) ToManager(kTagAack, nullptr, 0, kAckIdle);
}

void RendererSupervisor::Reset(uint32_t job) {
  bool userSession = false;
  {
    plat::MutexLock lock(mu_);
    uint32_t current = jobs_.Current();
    if (job == RendererJobs::kCurrent) job = current;
    if (job != current) {
      // The job on hand and its renderer are left as they are.
      LogDebug("Kelvo of an earlier job is down\n");
      if (jobs_.LaunchedJob() != job || launching_) return;
    } else {
      cancelWatch_.Settle(job);
      userSession = state_ == kRendererUserSession;
      state_ = kRendererIdle;
      renderer_ = ConnectionInfo();
      userPort_ = 0;
      current_ = -1;
      assigned_ = -2;
    }
  }
  WaitDown();
  // A user's session withdrew the server from the manager.
  if (userSession) peers_.Recycle(kUserSessionRecycleDelay);
}
