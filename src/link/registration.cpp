#include <cstdio>

#include "env/log.h"
#include "env/metrics.h"
#include "server/render_server.h"
#include "server/start_report.h"

namespace {
constexpr float kNotRespondingPeriod = 30.0f;
constexpr float kRegisterFailedPeriod = 180.0f;
constexpr int16_t kPingsAfterTheFirst = 12;
constexpr float kManagerDownDelay = 60.0f;
}  // namespace

void RenderServer::StartManagerTimer(float seconds) {
  managerTimer.seconds = seconds;
  managerTimer.Start();
}

void RenderServer::ResetRegisterRetries() {
  managerTimer.retries = static_cast<int16_t>(limits.ackRetries);
}

// A REGS that went out keeps the machine in `sentState` with `sentPeriod`;
// one that did not moves it to RegisterFailed.
bool RenderServer::TryRegister(uint16_t sentState, float sentPeriod) {
  sessionHold_.Reset();
  if (SendRegister()) {
    StartManagerTimer(sentPeriod);
    managerTimer.state = sentState;
    return true;
  }
  StartManagerTimer(kRegisterFailedPeriod);
  managerTimer.state = kRegisterFailed;
  return false;
}

void RenderServer::RunRegistration() {
  switch (managerTimer.state.load()) {
    case kUnregistered:
      if (TryRegister(kRegistering, limits.ackTimeout)) ResetRegisterRetries();
      break;
    case kRegistering:
      StepRegistering();
      break;
    case kNotResponding:
      if (managerTimer.IsTimeout()) TryRegister(kNotResponding, kNotRespondingPeriod);
      break;
    case kRegisterFailed:
      if (!managerTimer.IsTimeout()) break;
      if (TryRegister(kRegistering, limits.ackTimeout)) {
        ResetRegisterRetries();
      } else {
        LogEvent(kEventWarning, "Error Registering to Manager");
      }
      break;
    default:  // Registered, Withdrawn
      break;
  }
}

void RenderServer::StepRegistering() {
  // An open session holds the countdown without using up a retry, but no
  // longer than a silent session could stay open.
  if (pingTimer.state == kInSession && sessionHold_.Holds(TimerClockNow())) {
    StartManagerTimer(limits.ackTimeout);
    return;
  }
  if (!managerTimer.IsTimeout()) return;
  int16_t left = managerTimer.retries.fetch_sub(1);
  if (left != 0) {
    TryRegister(kRegistering, limits.ackTimeout);
    return;
  }
  LogEvent(kEventWarning, "Manager Not Responding");
  StartManagerTimer(kNotRespondingPeriod);
  managerTimer.state = kNotResponding;
}

void RenderServer::RunKeepAlive() {
  switch (pingTimer.state.load()) {
    case kWatching:
      if (!pingTimer.IsTimeout()) return;
      SendPing();
      pingTimer.Start();
      pingTimer.retries = kPingsAfterTheFirst;
      pingTimer.state = kPinging;
      return;
    case kPinging:
      if (!pingTimer.IsTimeout()) return;
      if (pingTimer.retries.fetch_sub(1) != 0) {
        pingTimer.Start();
        SendPing();
        return;
      }
      LogEvent(kEventError, "Manager is down.");
      Recycle(kManagerDownDelay);
      return;
    default:  // Off, InSession
      return;
  }
}

void RenderServer::Recycle(float seconds) {
  LogDebug("Recycling\n");
  {
    plat::MutexLock guard(linkLock);
    AimLinkAtManager();
  }
  StartManagerTimer(seconds);
  if (managerTimer.state.exchange(kRegistering) == kRegistered) LogRegistrationLost(*this);
  pingTimer.state = kKeepAliveOff;
  ResetRegisterRetries();
  renderer_.Cancel();
}

void RenderServer::ManagerHeardFrom() {
  metrics::NoteManagerHeard(TimerClockNow());
  pingTimer.Start();
  pingTimer.state = kWatching;
}
