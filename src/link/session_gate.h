// Bounds on the manager sessions: how many run at once and how long one may
// stay silent, so that peers that connect and say nothing cannot hold the
// server (nor its keep-alive, suspended while a session lasts).
#pragma once

#include <atomic>
#include <cstdint>

constexpr int kMaxSessions = 8;
constexpr int kSessionIdleMs = 60000;

// Counts the sessions that run; Enter fails once the limit is reached.
class SessionGate {
 public:
  explicit SessionGate(int limit) : limit_(limit) {}
  SessionGate(const SessionGate&) = delete;
  SessionGate& operator=(const SessionGate&) = delete;

  // True when the session may run; every true is paired with one Leave.
  bool Enter();
  void Leave();
  int Running() const { return running_.load(); }

 private:
  const int limit_;
  std::atomic<int> running_{0};
};

// How long open sessions may hold the registration's countdown: the idle
// limit at most for each REGS, however sessions come and go meanwhile. The
// datagram thread's.
class SessionHold {
 public:
  explicit SessionHold(int idleLimitMs) : idleLimitMs_(idleLimitMs) {}
  // True while a session open at now (timer clock) may hold the countdown.
  bool Holds(uint32_t now);
  // A REGS went out: the next countdown may be held again.
  void Reset() { holding_ = false; }

 private:
  const int idleLimitMs_;
  bool holding_ = false;
  uint32_t since_ = 0;
};

