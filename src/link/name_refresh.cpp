#include "link/name_refresh.h"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/net.h"

// Holds the socket layer open for itself: an abandoned lookup may outlive
// the communication object.
int SystemNameLookup(const char* name, uint32_t* networkOrder) {
  if (!plat::NetStartup()) return 0;
  int found = plat::ResolveHostName(name, networkOrder);
  plat::NetCleanup();
  return found;
}

// Shared with the lookup's thread, which may outlive the server.
struct NameRefresh::Slot {
  plat::Mutex lock;
  bool done GUARDED_BY(lock) = false;
  int found GUARDED_BY(lock) = 0;
  uint32_t networkOrder GUARDED_BY(lock) = 0;
  char name[260] = {};
};

bool NameRefresh::Start(const char* name, uint32_t nowMs) {
  plat::MutexLock guard(lock_);
  if (running_ != nullptr) return false;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  std::snprintf(slot->name, sizeof slot->name, "%s", name);
  if (onCaller_) {
    RunLookup(slot, lookup_);
  } else {
    // The one place here where the standard library reports by exception.
    try {
      std::thread(RunLookup, slot, lookup_).detach();
    } catch (const std::system_error&) {
      return false;
    }
  }
  running_ = slot;
  startedMs_ = nowMs;
  givenUp_ = false;
  return true;
}

NameRefresh::Outcome NameRefresh::Take(uint32_t nowMs, uint32_t* address) {
  plat::MutexLock guard(lock_);
  if (running_ == nullptr) return kPending;
  bool done;
  int found;
  uint32_t networkOrder;
  {
    plat::MutexLock slot(running_->lock);
    done = running_->done;
    found = running_->found;
    networkOrder = running_->networkOrder;
  }
  if (done) {
    bool late = givenUp_;
    running_.reset();
    if (late) return kPending;
    if (found == 0 || networkOrder == 0) return kFailed;
    *address = plat::NetworkToHost32(networkOrder);
    return kAnswered;
  }
  if (givenUp_ || nowMs - startedMs_ < kBoundMs) return kPending;
  givenUp_ = true;
  return kNoAnswer;
}

void NameRefresh::RunLookup(std::shared_ptr<Slot> slot, NameLookup lookup) {
  uint32_t networkOrder = 0;
  int found = lookup(slot->name, &networkOrder);
  plat::MutexLock guard(slot->lock);
  slot->done = true;
  slot->found = found;
  slot->networkOrder = networkOrder;
}
