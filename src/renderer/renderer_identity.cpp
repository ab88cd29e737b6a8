// Who speaks for the renderer: the program that holds the socket a renderer
// tag came from, where the system names it; else, as before, whatever sends
// from an address of this machine.
#include <cstring>

#include "env/log.h"
#include "env/metrics.h"
#include "renderer/renderer_supervisor.h"

namespace {

bool SameEndpoint(const ConnectionInfo& a, const ConnectionInfo& b) {
  return a.address == b.address && a.remotePort == b.remotePort;
}

// A start forks twice (the renderer and its watcher), which on a loaded
// machine, or a sanitized build, can take well over a second; the renderer
// may report meanwhile. The wait ends as soon as the start returns.
constexpr int kStartWaits = 1000;
constexpr unsigned kStartWaitMs = 10;

}  // namespace

const char kRendererElsewhere[] = "Kelvo of this job is elsewhere";
const char kNotThisMachine[] = "it is not this machine";

void RendererSupervisor::LoadOwnAddresses() {
  OwnAddresses loaded;
  loaded.Load();
  Section section(*this);
  ownAddresses_ = loaded;
}

// A result, or a report from an endpoint already found to be a launch's, is
// judged and applied in one section. Another report needs the system's
// tables, read outside: it is judged and applied in a second.
const char* RendererSupervisor::OnRendererPacket(uint16_t code, const Packet& packet,
                                                 const ConnectionInfo& sender) {
  Probe probe = code == kCodeKvfr ? Probe{0, false} : ProbeProcess();
  bool managerDown = ManagerGoingDown();
  RendererEffects fx;
  const char* refusal = nullptr;
  bool judged;
  {
    Section section(*this);
    judged = JudgeKnown(code, packet, sender, probe, managerDown, fx, &refusal);
  }
  if (!judged) {
    uint32_t generation = 0;
    plat::PortOwner owner = Identify(sender, &generation);
    // The lookup may have waited for a start: what runs now is probed anew.
    probe = ProbeProcess();
    Section section(*this);
    Verdict verdict = Judge(code, sender, Resolve(owner, generation, sender), probe);
    refusal = verdict.refusal;
    if (refusal == nullptr) Apply(code, sender, verdict.job, probe, managerDown, fx);
  }
  Run(fx);
  return refusal;
}

// Results count only from the endpoint that announced itself (and counted
// then) while it has a frame; the other tags as Judge says.
bool RendererSupervisor::JudgeKnown(uint16_t code, const Packet& packet,
                                    const ConnectionInfo& sender, const Probe& probe,
                                    bool managerDown, RendererEffects& fx,
                                    const char** refusal) {
  if (!ownAddresses_.Contains(sender.address)) {
    *refusal = kNotThisMachine;
    return true;
  }
  if (code == kCodeKvfr || code == kCodeKver) {
    if (!ResultExpectedFrom(sender)) {
      *refusal = "no frame is outstanding there";
      return true;
    }
    Result(packet, probe, managerDown, fx);
    return true;
  }
  uint32_t known = verified_.JobOf(sender.address, sender.remotePort);
  if (known == 0) return false;
  Verdict verdict = Judge(code, sender, Identity{plat::PortOwner::kTree, known}, probe);
  *refusal = verdict.refusal;
  if (*refusal == nullptr) Apply(code, sender, verdict.job, probe, managerDown, fx);
  return true;
}

// The owner of the sender's socket, against the renderer's record on hand,
// read from the system's tables outside the lock. A renderer may report
// before its start has returned: the start is waited for, a bounded while.
plat::PortOwner RendererSupervisor::Identify(const ConnectionInfo& sender, uint32_t* generation) {
  Outside outside(*this);
  for (int waits = 0; starting_.load() && waits < kStartWaits; ++waits) {
    system_.sleep(kStartWaitMs);
  }
  return process_.OwnerOf(sender.address, sender.remotePort, system_.portOwner, generation);
}

// An endpoint found to be the renderer's is remembered for its launch.
RendererSupervisor::Identity RendererSupervisor::Resolve(plat::PortOwner owner,
                                                         uint32_t generation,
                                                         const ConnectionInfo& sender) {
  if (owner != plat::PortOwner::kTree) return Identity{owner, 0};
  // Released meanwhile, the record may have named what is no longer its tree.
  if (generation == 0 || generation != generation_) return Identity{plat::PortOwner::kOther, 0};
  verified_.Verified(jobs_.LaunchedJob(), sender.address, sender.remotePort);
  return Identity{owner, jobs_.LaunchedJob()};
}

// A renderer's tree speaks for its own launch's job. A user's session may be
// opened by any program of this machine. A socket that no one holds sent
// nothing from here, unless it was a going-down report of the renderer that
// has just ended (it reports and exits at once): its socket may be gone, or
// going, before the lookup.
RendererSupervisor::Verdict RendererSupervisor::Judge(uint16_t code, const ConnectionInfo& sender,
                                                      const Identity& who, const Probe& probe) {
  uint32_t current = jobs_.Current();
  if (who.owner == plat::PortOwner::kUnknown) {
    return Verdict{AddressRule(code, sender), code == kCodeKvrd ? current : JobOfSender(sender)};
  }
  bool user = code == kCodeKvup || (code == kCodeKvdn && state_ == kRendererUserSession);
  if (user) {
    bool fromUser = userPort_ != 0 && sender.address == userAddress_ &&
                    sender.remotePort == userPort_;
    bool refused = who.owner == plat::PortOwner::kNone && !fromUser;
    return Verdict{refused ? kNotThisMachine : nullptr, JobOfSender(sender)};
  }
  if (who.job != 0) {
    bool elsewhere = code == kCodeKvrd && who.job == current && AnnouncedElsewhere(sender);
    return Verdict{elsewhere ? kRendererElsewhere : nullptr, who.job};
  }
  // A socket on its way out may show no holder yet (kOther): the renderer
  // that has ended is reported ended whoever says so.
  bool launchedEndedUnseen = generation_ != 0 && probe.generation == generation_ && !probe.alive;
  if (code == kCodeKvdn && launchedEndedUnseen) {
    verified_.Verified(jobs_.LaunchedJob(), sender.address, sender.remotePort);
    return Verdict{nullptr, jobs_.LaunchedJob()};
  }
  return Verdict{who.owner == plat::PortOwner::kOther ? kRendererElsewhere : kNotThisMachine, 0};
}

// Where the system does not name the owners of sockets: an announcement or a
// going-down report counts from this machine unless Kelvo of this job has
// announced itself elsewhere (a report also from Kelvo of the job before).
const char* RendererSupervisor::AddressRule(uint16_t code, const ConnectionInfo& sender) {
  if (code == kCodeKvrd) return AnnouncedElsewhere(sender) ? kRendererElsewhere : nullptr;
  if (code == kCodeKvdn) {
    bool retired = jobs_.JobOfSender(sender.address, sender.remotePort) != jobs_.Current();
    return AnnouncedElsewhere(sender) && !retired ? kRendererElsewhere : nullptr;
  }
  return nullptr;
}

uint32_t RendererSupervisor::JobOfSender(const ConnectionInfo& sender) {
  uint32_t verified = verified_.JobOf(sender.address, sender.remotePort);
  return verified != 0 ? verified : jobs_.JobOfSender(sender.address, sender.remotePort);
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

void RendererSupervisor::Apply(uint16_t code, const ConnectionInfo& sender, uint32_t job,
                               const Probe& probe, bool managerDown, RendererEffects& fx) {
  if (code == kCodeKvrd) Announced(sender, job, probe, fx);
  if (code == kCodeKvdn) Down(job, managerDown, fx);
  if (code == kCodeKvup) UserSession(sender, fx);
}

// The renderer of an earlier job, announced or not, is ended: frames of the
// job on hand would be rendered from its scene.
void RendererSupervisor::Announced(const ConnectionInfo& sender, uint32_t job, const Probe& probe,
                                   RendererEffects& fx) {
  fx.LogDebug(job, "From Kelvo: Going Up (Ready to Render)\n");
  if (job != jobs_.Current()) {
    fx.LogDebug(job, "Kelvo of an earlier job reported ready: it is ended\n");
    KillLaunched(job, fx);
    ResetLocked(job, fx);
    return;
  }
  renderer_ = sender;
  if (cancelled_) {
    CancelLocked(probe, fx);
    return;
  }
  state_ = kRendererReady;
  fx.ToManager(job, kTagAack, nullptr, 0, kAckReady);
}

// The report names its renderer by the endpoint it came from: a late one of
// an earlier job's renderer says nothing about the job on hand, nor about a
// frame owed to that job's renderer.
void RendererSupervisor::Down(uint32_t job, bool managerDown, RendererEffects& fx) {
  fx.LogDebug(job, "From Kelvo: Going Down\n");
  int32_t owed = 0;
  if (job == jobs_.Current() && owed_.Take(&owed)) ReportLostFrame(owed, fx);
  Retire(job, managerDown, fx);
}

void RendererSupervisor::UserSession(const ConnectionInfo& sender, RendererEffects& fx) {
  fx.LogDebug(jobs_.Current(), "From Kelvo: Going Up (User)\n");
  fx.Withdraw(jobs_.Current());
  state_ = kRendererUserSession;
  userAddress_ = sender.address;
  userPort_ = sender.remotePort;
}

// KVFR and KVER: the result goes to the manager unless the job or the
// manager is going away; the acknowledgement wait runs in every case. Only
// a relayed result is kept for the resends.
void RendererSupervisor::Result(const Packet& packet, const Probe& probe, bool managerDown,
                                RendererEffects& fx) {
  // By its tag alone: the packet was checked when it was received.
  bool complete = std::memcmp(packet.bytes, kReceivedTags[kCodeKvfr], 4) == 0;
  uint32_t job = jobs_.Current();
  fx.LogDebug(job, complete ? "From Kelvo: Frame Complete\n" : "From Kelvo: Frame Error\n");
  metrics::Count(complete ? metrics::kFramesCompleted : metrics::kFramesInError);
  if (!cancelled_ && !managerDown) {
    FrameResult& kept = complete ? lastComplete_ : lastError_;
    std::memcpy(kept.bytes, PacketPayload(packet), kFrameResultSize);
    SendResult(complete, fx);
  }
  if (!complete) CancelLocked(probe, fx);
  state_ = complete ? kRendererCompleteSent : kRendererErrorSent;
  resultWaitSeconds_ = limits_.ackTimeout;
  resultSentAt_ = eventNow_;
  resultRetries_ = static_cast<int16_t>(limits_.ackRetries);
}

void RendererSupervisor::TEST_Apply(uint16_t code, const ConnectionInfo& sender,
                                    const Packet& packet) {
  Probe probe = ProbeProcess();
  bool managerDown = ManagerGoingDown();
  RendererEffects fx;
  {
    Section section(*this);
    if (code == kCodeKvfr || code == kCodeKver) {
      Result(packet, probe, managerDown, fx);
    } else {
      uint32_t job = code == kCodeKvdn ? JobOfSender(sender) : jobs_.Current();
      Apply(code, sender, job, probe, managerDown, fx);
    }
  }
  Run(fx);
}

#ifdef KELVO_TSA_PROBE
void RendererSupervisor::ProbeSendUnderLock() {
  Section section(*this);
#if KELVO_TSA_PROBE == 1
  peers_->ToManager(kTagAack, nullptr, 0, kAckIdle);
#elif KELVO_TSA_PROBE == 2
  process_.Kill(generation_);
#else
  RendererEffects fx;
  Run(fx);
#endif
}
#endif
