#include "renderer/renderer_process.h"

#include "env/log.h"
#include "renderer/renderer_supervisor.h"

namespace {

void NameTree(const plat::ProcessRecord* started) {
  char record[kPathMax];
  if (!ProcessTreeRecordPath(record, "Renderer.run")) return;
  if (started != nullptr) {
    plat::RecordProcessTree(record, *started);
  } else {
    plat::ForgetProcessTree(record);
  }
}

}  // namespace

void RendererProcess::End(plat::ProcessRecord& taken, bool kill) {
  if (kill) {
    plat::KillProcess(taken);
    metrics_.Count(metrics::kRenderersEndedByForce);
  }
  plat::CloseProcess(taken);
}

uint32_t RendererProcess::Adopt(const plat::ProcessRecord& started) {
  plat::ProcessRecord left;
  uint32_t generation;
  {
    plat::MutexLock lock(mu_);
    left = record_;
    record_ = started;
    generation = generation_ = ++adoptions_;
    NameTree(&started);
  }
  if (left.process != 0) {
    LogDebug("The record of an earlier Kelvo was still held: it is ended\n");
    End(left, plat::ProcessStillActive(left) != 0);
  }
  return generation;
}

RendererProcess::Probe RendererProcess::ProbeNow(
    plat::TreeUsage (*measure)(const plat::ProcessRecord&)) {
  plat::MutexLock lock(mu_);
  Probe probe;
  if (record_.process == 0) return probe;
  probe.generation = generation_;
  probe.alive = plat::ProcessStillActive(record_) != 0;
  if (measure != nullptr && probe.alive) probe.usage = measure(record_);
  return probe;
}

bool RendererProcess::Alive(uint32_t generation) {
  plat::MutexLock lock(mu_);
  return generation != 0 && generation == generation_ && record_.process != 0 &&
         plat::ProcessStillActive(record_) != 0;
}

// The record is taken out for the kill and its bounded wait, and put back
// unless a release came meanwhile.
int RendererProcess::Kill(uint32_t generation) {
  plat::ProcessRecord taken;
  {
    plat::MutexLock lock(mu_);
    if (generation == 0 || generation != generation_ || record_.process == 0) return 0;
    taken = record_;
    record_ = plat::ProcessRecord{};
  }
  int told = plat::KillProcess(taken);
  metrics_.Count(metrics::kRenderersEndedByForce);
  {
    plat::MutexLock lock(mu_);
    if (generation == generation_ && record_.process == 0) {
      record_ = taken;
      return told;
    }
  }
  plat::CloseProcess(taken);
  return told;
}

void RendererProcess::Release(uint32_t generation, bool kill) {
  plat::ProcessRecord taken;
  {
    plat::MutexLock lock(mu_);
    if (generation == 0 || generation != generation_) return;
    // Out for a kill, the record is closed when the kill returns.
    taken = record_;
    record_ = plat::ProcessRecord{};
    generation_ = 0;
    NameTree(nullptr);
  }
  if (taken.process != 0) End(taken, kill);
}

plat::PortOwner RendererProcess::OwnerOf(uint32_t address, uint16_t port, OwnerLookup lookup,
                                         uint32_t* generation) {
  plat::MutexLock lock(mu_);
  *generation = record_.process != 0 ? generation_ : 0;
  return lookup(address, port, record_);
}

int RendererProcess::SetPriority(uint32_t generation, bool idle, PrioritySetter setter) {
  plat::MutexLock lock(mu_);
  if (generation == 0 || generation != generation_ || record_.process == 0 ||
      !plat::ProcessStillActive(record_)) {
    return -1;
  }
  return setter(record_, idle);
}

