// The manager's name looked up again while the server runs. The lookup runs
// on a thread of its own so that a resolver that does not answer holds up
// neither the datagram loop nor any lock; its answer is taken by polling.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mutex.h"

// The IPv4 address of a name in network byte order; 1 on success. It may
// block as long as the system's resolver does.
using NameLookup = int (*)(const char* name, uint32_t* networkOrder);
// The system's resolver.
int SystemNameLookup(const char* name, uint32_t* networkOrder);

class NameRefresh {
 public:
  enum Outcome { kPending, kAnswered, kFailed, kNoAnswer };
  // An answer later than this is not waited for: the last address stays.
  static constexpr uint32_t kBoundMs = 3000;

  // onCaller: each lookup runs on the thread that starts it (a fuzzer's
  // input must leave no thread behind), else on a thread of its own.
  explicit NameRefresh(NameLookup lookup, bool onCaller = false)
      : lookup_(lookup), onCaller_(onCaller) {}

  // Starts a lookup of name unless one is still running (answered or not):
  // at most one lookup thread exists at a time. false when none started.
  bool Start(const char* name, uint32_t nowMs) EXCLUDES(lock_);
  // kAnswered (with the address in host byte order) or kFailed once the
  // lookup has answered, kNoAnswer once when it has not within kBoundMs;
  // kPending otherwise, and for an answer that came after the bound.
  Outcome Take(uint32_t nowMs, uint32_t* address) EXCLUDES(lock_);

 private:
  struct Slot;
  static void RunLookup(std::shared_ptr<Slot> slot, NameLookup lookup);
  const NameLookup lookup_;
  const bool onCaller_;
  plat::Mutex lock_;
  std::shared_ptr<Slot> running_ GUARDED_BY(lock_);
  uint32_t startedMs_ GUARDED_BY(lock_) = 0;
  bool givenUp_ GUARDED_BY(lock_) = false;
};
