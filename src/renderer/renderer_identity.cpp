// Who speaks for the renderer: the program that holds the socket a renderer
// tag came from, where the system names it; else, as before, whatever sends
// from an address of this machine.
#include "env/log.h"
#include "renderer/renderer_supervisor.h"

namespace {

bool SameEndpoint(const ConnectionInfo& a, const ConnectionInfo& b) {
  return a.address == b.address && a.remotePort == b.remotePort;
}

// Not traced like the other refusals: a takeover attempt is an operator's
// concern, a warning of its own.
const char kAnnouncedElsewhere[] = "Kelvo of this job is elsewhere";
// A start forks twice (the renderer and its watcher), which on a loaded
// machine, or a sanitized build, can take well over a second; the renderer
// may report meanwhile. The wait ends as soon as the start returns.
constexpr int kStartWaits = 1000;
constexpr unsigned kStartWaitMs = 10;

}  // namespace

const char* const kRendererElsewhere = kAnnouncedElsewhere;
const char kNotThisMachine[] = "it is not this machine";

void RendererSupervisor::LoadOwnAddresses() {
  OwnAddresses loaded;
  loaded.Load();
  plat::MutexLock lock(mu_);
  ownAddresses_ = loaded;
}

// Results count only from the endpoint that announced itself (and counted
// then) while it has a frame; the other tags as Judge says.
const char* RendererSupervisor::Refusal(uint16_t code, const ConnectionInfo& sender) {
  {
    plat::MutexLock lock(mu_);
    if (!ownAddresses_.Contains(sender.address)) return kNotThisMachine;
    if (code == kCodeKvfr || code == kCodeKver) {
      return ResultExpectedFrom(sender) ? nullptr : "no frame is outstanding there";
    }
  }
  Identity who = Identify(sender);
  plat::MutexLock lock(mu_);
  return Judge(code, sender, who);
}

// The owner of the sender's socket, against the renderer launched last. The
// lookup reads the system's tables, without the lock; an endpoint found to
// be the renderer's is remembered for its launch.
RendererSupervisor::Identity RendererSupervisor::Identify(const ConnectionInfo& sender) {
  plat::ProcessRecord tree;
  uint32_t launched;
  uint32_t generation;
  // A renderer may report before its start has returned: its record is
  // waited for, a bounded while.
  for (int waits = 0;; ++waits) {
    {
      plat::MutexLock lock(mu_);
      uint32_t known = verified_.JobOf(sender.address, sender.remotePort);
      if (known != 0) return Identity{plat::PortOwner::kTree, known};
      if (!starting_ || waits == kStartWaits) {
        tree = process_;
        launched = process_.process != 0 ? jobs_.LaunchedJob() : 0;
        generation = processGeneration_;
        break;
      }
    }
    system_.sleep(kStartWaitMs);
  }
  plat::PortOwner owner = system_.portOwner(sender.address, sender.remotePort, tree);
  plat::MutexLock lock(mu_);
  if (owner != plat::PortOwner::kTree) return Identity{owner, 0};
  // Released meanwhile, the record may name what is no longer its tree.
  if (launched == 0 || generation != processGeneration_ || process_.process == 0) {
    return Identity{plat::PortOwner::kOther, 0};
  }
  verified_.Verified(launched, sender.address, sender.remotePort);
  return Identity{owner, launched};
}

// A renderer's tree speaks for its own launch's job. A user's session may be
// opened by any program of this machine. A socket that no one holds sent
// nothing from here, unless it was a going-down report of the renderer that
// has just ended (it reports and exits at once): its socket may be gone, or
// going, before the lookup.
const char* RendererSupervisor::Judge(uint16_t code, const ConnectionInfo& sender,
                                      const Identity& who) {
  if (who.owner == plat::PortOwner::kUnknown) return AddressRule(code, sender);
  bool user = code == kCodeKvup || (code == kCodeKvdn && state_ == kRendererUserSession);
  if (user) {
    bool fromUser = userPort_ != 0 && sender.address == userAddress_ &&
                    sender.remotePort == userPort_;
    return who.owner == plat::PortOwner::kNone && !fromUser ? kNotThisMachine : nullptr;
  }
  if (who.job != 0) {
    bool current = who.job == jobs_.Current();
    return code == kCodeKvrd && current && AnnouncedElsewhere(sender) ? kAnnouncedElsewhere
                                                                       : nullptr;
  }
  // A socket on its way out may show no holder yet (kOther): the renderer
  // that has ended is reported ended whoever says so.
  if (code == kCodeKvdn && LaunchedEndedUnseen()) {
    verified_.Verified(jobs_.LaunchedJob(), sender.address, sender.remotePort);
    return nullptr;
  }
  return who.owner == plat::PortOwner::kOther ? kAnnouncedElsewhere : kNotThisMachine;
}

// Where the system does not name the owners of sockets: an announcement or a
// going-down report counts from this machine unless Kelvo of this job has
// announced itself elsewhere (a report also from Kelvo of the job before).
const char* RendererSupervisor::AddressRule(uint16_t code, const ConnectionInfo& sender) {
  if (code == kCodeKvrd) return AnnouncedElsewhere(sender) ? kAnnouncedElsewhere : nullptr;
  if (code == kCodeKvdn) {
    bool retired = jobs_.JobOfSender(sender.address, sender.remotePort) != jobs_.Current();
    return AnnouncedElsewhere(sender) && !retired ? kAnnouncedElsewhere : nullptr;
  }
  return nullptr;
}

// The renderer launched last has ended, and nothing has dealt with its end
// yet: it ended a moment ago.
bool RendererSupervisor::LaunchedEndedUnseen() {
  return process_.process != 0 && !plat::ProcessStillActive(process_);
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
