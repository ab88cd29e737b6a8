// The renderer's process record, with its own lock: asking whether it runs
// may reap it and end what it left (a sweep of the process table), and
// that must not hold up the supervisor's state. Each adoption counts up a
// generation; every call names the one it means and does nothing to
// another, so that a late wait or kill never reaches the next renderer.
#pragma once

#include <cstdint>

#include "env/metrics.h"
#include "platform/mutex.h"
#include "platform/port_owner.h"
#include "platform/process.h"

class RendererProcess {
 public:
  struct Probe {
    uint32_t generation = 0;  // 0: no record
    bool alive = false;
    plat::TreeUsage usage;  // where it was asked for
  };
  using OwnerLookup = plat::PortOwner (*)(uint32_t address, uint16_t port,
                                          const plat::ProcessRecord& tree);
  using PrioritySetter = int (*)(const plat::ProcessRecord& record, bool idle);

  explicit RendererProcess(metrics::Registry& metrics) : metrics_(metrics) {}
  RendererProcess(const RendererProcess&) = delete;
  RendererProcess& operator=(const RendererProcess&) = delete;

  // The new record, named in Renderer.run; its generation. A record still
  // held (a wait that has not released it) is ended first.
  uint32_t Adopt(const plat::ProcessRecord& started) EXCLUDES(mu_);
  // measure, when given, also takes what the tree uses.
  Probe ProbeNow(plat::TreeUsage (*measure)(const plat::ProcessRecord&) = nullptr) EXCLUDES(mu_);
  // False once that adoption's renderer has ended, or its record is gone.
  bool Alive(uint32_t generation) EXCLUDES(mu_);
  // Ends that adoption's renderer and its tree; the record stays, for the
  // wait that follows. 1 when it was told to end.
  int Kill(uint32_t generation) EXCLUDES(mu_);
  // The record goes, ended first when kill says so.
  void Release(uint32_t generation, bool kill) EXCLUDES(mu_);
  // Who holds the local socket, against the record on hand; with the
  // generation it was judged against (0: none).
  plat::PortOwner OwnerOf(uint32_t address, uint16_t port, OwnerLookup lookup,
                          uint32_t* generation) EXCLUDES(mu_);
  // -1 when that adoption is gone, else what the setter gave.
  int SetPriority(uint32_t generation, bool idle, PrioritySetter setter) EXCLUDES(mu_);

 private:
  // Outside mu_, on a record already taken out of it.
  void End(plat::ProcessRecord& taken, bool kill);

  metrics::Registry& metrics_;
  plat::Mutex mu_;
  plat::ProcessRecord record_ GUARDED_BY(mu_);
  uint32_t generation_ GUARDED_BY(mu_) = 0;
  // Counts on across releases: a generation is never named twice.
  uint32_t adoptions_ GUARDED_BY(mu_) = 0;
};
