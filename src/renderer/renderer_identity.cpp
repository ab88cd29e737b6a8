// Who speaks for the renderer: the program that holds the socket a renderer
// tag came from, where the system names it; else, as before, whatever sends
// from an address of this machine.
#include <cstring>

#include "env/log.h"
#include "renderer/renderer_supervisor.h"

namespace {

bool SameEndpoint(const ConnectionInfo& a, const ConnectionInfo& b) {
  return a.address == b.address && a.remotePort == b.remotePort;
}

// Look-ups of a socket's holder read the system's tables: they may take this
// much of each second, each charged what it took, at least the least; a
// local program that sends from ever new ports has its datagrams past that
// dropped. Another user's socket is told at a glance (tens of µs), one of the
// server's own user costs a search of its processes.
constexpr int64_t kLookupMicrosPerSecond = 200000;
constexpr int64_t kLeastLookupMicros = 50;
constexpr uint32_t kMsPerSecond = 1000;

}  // namespace

void RendererSupervisor::LoadOwnAddresses() {
  OwnAddresses loaded;
  loaded.Load();
  Section section(*this);
  ownAddresses_ = loaded;
}

PacketVerdict RendererSupervisor::OnRendererPacket(uint16_t code, const Packet& packet,
                                                   const ConnectionInfo& sender) {
  return Receive(code, packet, sender, true);
}

// A datagram whose endpoint was judged before is judged and applied in one
// section; one that needs the system's tables (a look-up, or whether its
// checked socket is still the one there) in a second, after reading them
// outside the lock. One that arrives while a launch starts its renderer is
// held (mayHold) until the launch has returned.
PacketVerdict RendererSupervisor::Receive(uint16_t code, const Packet& packet,
                                          const ConnectionInfo& sender, bool mayHold) {
  // A result ends a frame: what the tree used is taken for its cost.
  Probe probe = ProbeProcess(code == kCodeKvfr || code == kCodeKver);
  bool managerDown = ManagerGoingDown();
  RendererEffects fx;
  PacketVerdict refusal = PacketVerdict::kCounts;
  Pending pending;
  {
    Section section(*this);
    pending = FirstLook(code, packet, sender, probe, managerDown, mayHold, fx, &refusal);
  }
  if (pending.need != Pending::kNothing) {
    Facts facts = FindOut(sender, pending);
    if (facts.looked) probe = ProbeProcess();
    Section section(*this);
    refusal = SecondLook(code, packet, sender, pending, facts, probe, managerDown, fx);
  }
  Run(fx);
  return refusal;
}

bool RendererSupervisor::TakeLookup() {
  if (eventNow_ - lookupsSince_ >= kMsPerSecond) {
    lookupsSince_ = eventNow_;
    lookupMicrosLeft_ = kLookupMicrosPerSecond;
  }
  return lookupMicrosLeft_ > 0;
}

void RendererSupervisor::ChargeLookup(uint32_t tookMs) {
  int64_t micros = static_cast<int64_t>(tookMs) * 1000;
  lookupMicrosLeft_ -= micros > kLeastLookupMicros ? micros : kLeastLookupMicros;
}

// The renderer of that job's launch runs: its endpoints speak for more than
// its going down.
bool RendererSupervisor::LaunchRuns(uint32_t job, const Probe& probe) const {
  return job != 0 && job == jobs_.LaunchedJob() && AliveNow(probe);
}

RendererSupervisor::Pending RendererSupervisor::FirstLook(uint16_t code, const Packet& packet,
                                                          const ConnectionInfo& sender,
                                                          const Probe& probe, bool managerDown,
                                                          bool mayHold, RendererEffects& fx,
                                                          PacketVerdict* refusal) {
  Pending none;
  if (!ownAddresses_.Contains(sender.address)) {
    *refusal = PacketVerdict::kNotThisMachine;
    return none;
  }
  uint64_t socket = plat::kSocketUnknown;
  uint32_t known = verified_.JobOf(sender.address, sender.remotePort, &socket);
  if (code == kCodeKvfr || code == kCodeKver) {
    if (!ResultExpectedFrom(sender)) {
      *refusal = PacketVerdict::kNoFrameOutstanding;
      return none;
    }
    // The renderer's last result may come as it ends: its socket is checked
    // (gone or the same: it counts), or where that cannot be told, once the
    // renderer has ended, who holds its port.
    if (known != 0 && socket != plat::kSocketUnknown) return Pending{Pending::kSocket, socket, false};
    if (known != 0 && !LaunchRuns(known, probe)) {
      if (TakeLookup()) return Pending{Pending::kLookup, socket, true};
      *refusal = PacketVerdict::kNotJudged;
      return none;
    }
    Result(packet, probe, managerDown, fx);
    return none;
  }
  if (known != 0) {
    if (socket != plat::kSocketUnknown) return Pending{Pending::kSocket, socket, TakeLookup()};
    *refusal = JudgeAndApply(code, sender, Identity{plat::PortOwner::kTree, known}, probe,
                             managerDown, fx);
    return none;
  }
  plat::PortOwner owner;
  if (verified_.RefusalOf(sender.address, sender.remotePort, &owner)) {
    *refusal = JudgeAndApply(code, sender, Identity{owner, 0}, probe, managerDown, fx);
    return none;
  }
  if (mayHold && starting_.load()) {
    if (!Hold(code, packet, sender)) *refusal = PacketVerdict::kNotJudged;
    return none;
  }
  if (!TakeLookup()) {
    *refusal = PacketVerdict::kNotJudged;
    return none;
  }
  return Pending{Pending::kLookup, 0, true};
}

// The socket there now, and when it is another than the one checked (or the
// endpoint was never judged), who holds it.
RendererSupervisor::Facts RendererSupervisor::FindOut(const ConnectionInfo& sender,
                                                      const Pending& pending) {
  Outside outside(*this);
  Facts facts;
  if (pending.need == Pending::kSocket) {
    facts.socket = system_.socketAt(sender.address, sender.remotePort);
    bool changed = facts.socket != pending.socket && facts.socket != plat::kSocketNone &&
                   facts.socket != plat::kSocketUnknown;
    if (!changed || !pending.mayLookUp) return facts;
  }
  facts.looked = true;
  uint32_t began = now_();
  facts.owner = process_.OwnerOf(sender.address, sender.remotePort, system_.portOwner,
                                 &facts.generation);
  facts.tookMs = now_() - began;
  facts.socket = facts.owner == plat::PortOwner::kTree
                     ? system_.socketAt(sender.address, sender.remotePort)
                     : plat::kSocketUnknown;
  return facts;
}

PacketVerdict RendererSupervisor::SecondLook(uint16_t code, const Packet& packet,
                                             const ConnectionInfo& sender, const Pending& pending,
                                             const Facts& facts, const Probe& probe,
                                             bool managerDown, RendererEffects& fx) {
  bool result = code == kCodeKvfr || code == kCodeKver;
  uint64_t checked = plat::kSocketUnknown;
  uint32_t known = verified_.JobOf(sender.address, sender.remotePort, &checked);
  if (!facts.looked) {
    bool same = facts.socket == pending.socket || facts.socket == plat::kSocketUnknown;
    if (known == 0) return PacketVerdict::kRendererElsewhere;
    if (!same && facts.socket != plat::kSocketNone) {
      // Another socket is there: a result is not the renderer's, a report is
      // judged afresh once a look-up is left.
      Forget(sender);
      return result ? PacketVerdict::kRendererElsewhere : PacketVerdict::kNotJudged;
    }
    // Its socket has closed: only its going-down report, or the result it
    // sent as it went, counts.
    if (!same && !result && code != kCodeKvdn) return PacketVerdict::kNotThisMachine;
    if (!result) {
      return JudgeAndApply(code, sender, Identity{plat::PortOwner::kTree, known}, probe,
                           managerDown, fx);
    }
    if (!ResultExpectedFrom(sender)) return PacketVerdict::kNoFrameOutstanding;
    Result(packet, probe, managerDown, fx);
    return PacketVerdict::kCounts;
  }
  ChargeLookup(facts.tookMs);
  // The socket checked is no longer there: the endpoint is judged afresh.
  if (known != 0 && pending.need == Pending::kSocket) Forget(sender);
  if (result) {
    if (facts.owner == plat::PortOwner::kOther) return PacketVerdict::kRendererElsewhere;
    if (!ResultExpectedFrom(sender)) return PacketVerdict::kNoFrameOutstanding;
    Result(packet, probe, managerDown, fx);
    return PacketVerdict::kCounts;
  }
  Identity who = Resolve(facts.owner, facts.generation, sender, facts.socket);
  return JudgeAndApply(code, sender, who, probe, managerDown, fx);
}

PacketVerdict RendererSupervisor::JudgeAndApply(uint16_t code, const ConnectionInfo& sender,
                                                const Identity& who, const Probe& probe,
                                                bool managerDown, RendererEffects& fx) {
  Verdict verdict = Judge(code, sender, who, probe);
  if (verdict.refusal == PacketVerdict::kCounts)
    Apply(code, sender, verdict.job, probe, managerDown, fx);
  return verdict.refusal;
}

// Held in arrival order, a bounded few: a renderer and its helpers report.
bool RendererSupervisor::Hold(uint16_t code, const Packet& packet, const ConnectionInfo& sender) {
  if (heldCount_ == kHeldMax) return false;
  held_[heldCount_++] = Held{code, packet, sender};
  holding_ = true;
  return true;
}

// Its socket has changed: the endpoint is another program's until a look-up
// says otherwise, and where frames and cancels went is no longer known.
void RendererSupervisor::Forget(const ConnectionInfo& sender) {
  verified_.Forget(sender.address, sender.remotePort);
  if (renderer_.udpSocket != -1 && SameEndpoint(renderer_, sender)) renderer_ = ConnectionInfo();
}

// The launch has returned: what its renderer (or anyone) sent meanwhile is
// judged now; a refusal is reported as the datagram loop reports its own.
void RendererSupervisor::JudgeHeld() {
  Held taken[kHeldMax];
  int count;
  {
    Section section(*this);
    count = heldCount_;
    for (int i = 0; i < count; ++i) taken[i] = held_[i];
    heldCount_ = 0;
    holding_ = false;
  }
  for (int i = 0; i < count; ++i) {
    PacketVerdict refusal = Receive(taken[i].code, taken[i].packet, taken[i].sender, false);
    if (refusal == PacketVerdict::kCounts) continue;
    Outside outside(*this);
    peers_->Dropped(taken[i].code, taken[i].packet, taken[i].sender, refusal);
  }
}

// An endpoint found to be the renderer's is remembered for its launch, with
// its socket; one found not to be, for the latest launch.
RendererSupervisor::Identity RendererSupervisor::Resolve(plat::PortOwner owner,
                                                         uint32_t generation,
                                                         const ConnectionInfo& sender,
                                                         uint64_t socket) {
  // Released meanwhile, the record may have named what is no longer its tree.
  if (owner == plat::PortOwner::kTree && (generation == 0 || generation != generation_)) {
    owner = plat::PortOwner::kOther;
  }
  if (owner != plat::PortOwner::kTree) {
    verified_.Refused(sender.address, sender.remotePort, owner);
    return Identity{owner, 0};
  }
  verified_.Verified(jobs_.LaunchedJob(), sender.address, sender.remotePort, socket);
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
  uint32_t launched = jobs_.LaunchedJob();
  if (who.owner == plat::PortOwner::kUnknown) {
    // No renderer of the job on hand runs yet: an announcement is the
    // earlier job's renderer's, if any runs.
    if (code == kCodeKvrd && launched != current) {
      return Verdict{launched != 0 ? PacketVerdict::kCounts : PacketVerdict::kRendererElsewhere,
                     launched};
    }
    return Verdict{AddressRule(code, sender), code == kCodeKvrd ? current : JobOfSender(sender)};
  }
  bool user = code == kCodeKvup || (code == kCodeKvdn && state_ == kRendererUserSession);
  if (user) {
    bool fromUser = userPort_ != 0 && sender.address == userAddress_ &&
                    sender.remotePort == userPort_;
    bool refused = who.owner == plat::PortOwner::kNone && !fromUser;
    return Verdict{refused ? PacketVerdict::kNotThisMachine : PacketVerdict::kCounts,
                   JobOfSender(sender)};
  }
  if (who.job != 0) {
    // Once its renderer has ended, a launch's endpoint speaks only for its
    // going down: its port may be another program's by now.
    bool stale = code != kCodeKvdn && !LaunchRuns(who.job, probe);
    bool elsewhere = code == kCodeKvrd && who.job == current && AnnouncedElsewhere(sender);
    return Verdict{stale || elsewhere ? PacketVerdict::kRendererElsewhere : PacketVerdict::kCounts,
                   who.job};
  }
  // A socket on its way out may show no holder yet (kOther): the renderer
  // that has ended is reported ended whoever says so.
  bool launchedEndedUnseen = generation_ != 0 && probe.generation == generation_ && !probe.alive;
  if (code == kCodeKvdn && launchedEndedUnseen) {
    verified_.Verified(launched, sender.address, sender.remotePort, plat::kSocketUnknown);
    return Verdict{PacketVerdict::kCounts, launched};
  }
  return Verdict{who.owner == plat::PortOwner::kOther ? PacketVerdict::kRendererElsewhere
                                                      : PacketVerdict::kNotThisMachine,
                 0};
}

// Where the system does not name the owners of sockets: an announcement or a
// going-down report counts from this machine unless Kelvo of this job has
// announced itself elsewhere (a report also from Kelvo of the job before).
PacketVerdict RendererSupervisor::AddressRule(uint16_t code, const ConnectionInfo& sender) {
  if (code == kCodeKvrd)
    return AnnouncedElsewhere(sender) ? PacketVerdict::kRendererElsewhere : PacketVerdict::kCounts;
  if (code == kCodeKvdn) {
    bool retired = jobs_.JobOfSender(sender.address, sender.remotePort) != jobs_.Current();
    return AnnouncedElsewhere(sender) && !retired ? PacketVerdict::kRendererElsewhere
                                                  : PacketVerdict::kCounts;
  }
  return PacketVerdict::kCounts;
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
    CancelAndRemoveJobFilesLocked(probe, fx);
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
  metrics_.Count(complete ? metrics::kFramesCompleted : metrics::kFramesInError);
  if (AliveNow(probe)) NoteUsage(probe.usage);
  LogResult(packet, complete, fx);
  if (!cancelled_ && !managerDown) {
    FrameResult& kept = complete ? lastComplete_ : lastError_;
    std::memcpy(kept.bytes, PacketPayload(packet), kFrameResultSize);
    SendResult(complete, fx);
  }
  if (!complete) CancelAndRemoveJobFilesLocked(probe, fx);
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
