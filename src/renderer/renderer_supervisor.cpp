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

bool SameEndpoint(const ConnectionInfo& a, const ConnectionInfo& b) {
  return a.address == b.address && a.remotePort == b.remotePort;
}

// Not traced like the other refusals: a takeover attempt is an operator's
// concern, a warning of its own.
const char kAnnouncedElsewhere[] = "Kelvo of this job is elsewhere";

}  // namespace

const char* const kRendererElsewhere = kAnnouncedElsewhere;
const char kNotThisMachine[] = "it is not this machine";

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

bool RendererSupervisor::AdoptJob(const JobHeader& header, const char* jobPath, uint32_t* job) {
  plat::MutexLock lock(mu_);
  if (stopping_) return false;
  state_ = kRendererLoading;
  jobs_.NewJob(renderer_.address, renderer_.remotePort);
  *job = jobs_.Current();
  cancelled_ = false;
  frameStartTick_ = system_.now();
  assigned_ = -2;
  current_ = -1;
  owed_.Settle();
  header_ = header;
  std::snprintf(jobPath_, sizeof jobPath_, "%s", jobPath);
  return true;
}

void RendererSupervisor::LoadOwnAddresses() {
  OwnAddresses loaded;
  loaded.Load();
  plat::MutexLock lock(mu_);
  ownAddresses_ = loaded;
}

// Renderer tags count only from this machine, an announcement or a
// going-down report only from Kelvo of this job once it has announced itself
// (or, for the report, from Kelvo of the job before), and results only from
// the renderer that has a frame.
const char* RendererSupervisor::Refusal(uint16_t code, const ConnectionInfo& sender) {
  plat::MutexLock lock(mu_);
  if (!ownAddresses_.Contains(sender.address)) return kNotThisMachine;
  if (code == kCodeKvrd) return AnnouncedElsewhere(sender) ? kAnnouncedElsewhere : nullptr;
  if (code == kCodeKvdn) {
    bool retired = jobs_.JobOfSender(sender.address, sender.remotePort) != jobs_.Current();
    return AnnouncedElsewhere(sender) && !retired ? kAnnouncedElsewhere : nullptr;
  }
  if ((code == kCodeKvfr || code == kCodeKver) && !ResultExpectedFrom(sender)) {
    return "no frame is outstanding there";
  }
  return nullptr;
}

// Another program on this machine must not take over where frames and
// cancellations go. Until Kelvo of this job announces itself, the endpoint
// may still name Kelvo of the job before: the first announcement then counts.
bool RendererSupervisor::AnnouncedElsewhere(const ConnectionInfo& sender) {
  if (renderer_.udpSocket == -1 || SameEndpoint(renderer_, sender)) return false;
  return jobs_.JobOfSender(renderer_.address, renderer_.remotePort) == jobs_.Current();
}

bool RendererSupervisor::ResultExpectedFrom(const ConnectionInfo& sender) {
  return state_ == kRendererRendering && renderer_.udpSocket != -1 &&
         SameEndpoint(renderer_, sender);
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

void RendererSupervisor::OnAnnounced(const ConnectionInfo& sender) {
  LogDebug("From Kelvo: Going Up (Ready to Render)\n");
  bool cancelled;
  {
    plat::MutexLock lock(mu_);
    renderer_ = sender;
    cancelled = cancelled_;
    if (!cancelled) state_ = kRendererReady;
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
    job = jobs_.JobOfSender(sender.address, sender.remotePort);
    report = job == jobs_.Current() && owed_.Take(&owed);
  }
  if (report) ReportLostFrame(owed);
  Retire(job);
}

void RendererSupervisor::OnUserSession(const ConnectionInfo&) {
  LogDebug("From Kelvo: Going Up (User)\n");
  peers_.Withdraw();
  plat::MutexLock lock(mu_);
  state_ = kRendererUserSession;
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
      current_ = -1;
      assigned_ = -2;
    }
  }
  WaitDown();
  // A user's session withdrew the server from the manager.
  if (userSession) peers_.Recycle(kUserSessionRecycleDelay);
}
