#include <cstdio>

#include "env/log.h"
#include "env/metrics.h"
#include "server/render_server.h"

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
  managerTimer.retries = static_cast<int16_t>(ackRetries);
}

// A REGS that went out keeps the machine in `sentState` with `sentPeriod`;
// one that did not moves it to RegisterFailed.
bool RenderServer::TryRegister(uint16_t sentState, float sentPeriod) {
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
      AimHostNameAtManager();
      if (TryRegister(kRegistering, ackTimeout)) ResetRegisterRetries();
      break;
    case kRegistering:
      StepRegistering();
      break;
    case kNotResponding:
      if (managerTimer.IsTimeout()) TryRegister(kNotResponding, kNotRespondingPeriod);
      break;
    case kRegisterFailed:
      if (!managerTimer.IsTimeout()) break;
      if (TryRegister(kRegistering, ackTimeout)) {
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
  // An open session holds the countdown without using up a retry.
  if (pingTimer.state == kInSession) {
    StartManagerTimer(ackTimeout);
    return;
  }
  if (!managerTimer.IsTimeout()) return;
  int16_t left = managerTimer.retries.fetch_sub(1);
  if (left != 0) {
    TryRegister(kRegistering, ackTimeout);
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
  AimLinkAtManager();
  StartManagerTimer(seconds);
  managerTimer.state = kRegistering;
  pingTimer.state = kKeepAliveOff;
  ResetRegisterRetries();
  CancelRenderer();
}

void RenderServer::ManagerHeardFrom() {
  metrics::NoteManagerHeard(TimerClockNow());
  pingTimer.Start();
  pingTimer.state = kWatching;
}
