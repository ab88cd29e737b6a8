#include <cstdio>

#include "env/log.h"
#include "env/metrics.h"
#include "platform/net.h"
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

// Every change of the registration's or the keep-alive's state counts up
// the epoch, so that what follows a send applies only where nothing else
// has changed the state meanwhile.
void RenderServer::ChangeRegistration(uint16_t state) {
  managerTimer.state = state;
  ++registrationEpoch_;
}

// The REGS is decided as sent: `sentState` with `sentPeriod`. One that does
// not go out moves the machine to RegisterFailed afterwards, unless another
// thread (an EXIT's confirmation) has changed it since.
RenderServer::RegistrationStep RenderServer::PlanRegister(uint16_t sentState, float sentPeriod) {
  sessionHold_.Reset();
  StartManagerTimer(sentPeriod);
  if (sentState == kRegistering) ResetRegisterRetries();
  ChangeRegistration(sentState);
  RegistrationStep step;
  step.send = true;
  step.epoch = registrationEpoch_;
  return step;
}

RenderServer::RegistrationStep RenderServer::StepRegistration() {
  RegistrationStep none;
  switch (managerTimer.state.load()) {
    case kUnregistered:
      return PlanRegister(kRegistering, limits.ackTimeout);
    case kRegistering:
      return StepRegistering();
    case kNotResponding: {
      if (!managerTimer.IsTimeout()) return none;
      RegistrationStep step = PlanRegister(kNotResponding, kNotRespondingPeriod);
      step.refreshAfter = true;
      return step;
    }
    case kRegisterFailed: {
      if (!managerTimer.IsTimeout()) return none;
      RegistrationStep step = PlanRegister(kRegistering, limits.ackTimeout);
      step.refreshBefore = true;
      step.warnOfFailure = true;
      return step;
    }
    default:  // Registered, Withdrawn
      return none;
  }
}

RenderServer::RegistrationStep RenderServer::StepRegistering() {
  RegistrationStep none;
  // An open session holds the countdown without using up a retry, but no
  // longer than a silent session could stay open.
  if (pingTimer.state == kInSession && sessionHold_.Holds(TimerClockNow())) {
    StartManagerTimer(limits.ackTimeout);
    return none;
  }
  if (!managerTimer.IsTimeout()) return none;
  int16_t left = managerTimer.retries.fetch_sub(1);
  if (left != 0) {
    sessionHold_.Reset();
    StartManagerTimer(limits.ackTimeout);
    ChangeRegistration(kRegistering);
    RegistrationStep step;
    step.send = true;
    step.epoch = registrationEpoch_;
    return step;
  }
  StartManagerTimer(kNotRespondingPeriod);
  ChangeRegistration(kNotResponding);
  RegistrationStep step;
  step.notResponding = true;
  step.refreshAfter = true;
  return step;
}

void RenderServer::RunRegistration() {
  RegistrationStep step;
  {
    plat::MutexLock guard(registrationLock_);
    step = StepRegistration();
  }
  if (step.notResponding) LogEvent(kEventWarning, "Manager Not Responding");
  if (step.refreshBefore) RefreshManagerAddress();
  bool failed = step.send && !SendRegister();
  if (step.refreshAfter) RefreshManagerAddress();
  if (!failed) return;
  {
    plat::MutexLock guard(registrationLock_);
    if (step.epoch != registrationEpoch_) return;
    StartManagerTimer(kRegisterFailedPeriod);
    ChangeRegistration(kRegisterFailed);
  }
  if (step.warnOfFailure) LogEvent(kEventWarning, "Error Registering to Manager");
}

// The keep-alive's change is decided under the registration's lock; the
// PING, or the recycle of a manager that stays silent, follows it.
void RenderServer::RunKeepAlive() {
  enum { kNothing, kPing, kGiveUp } next = kNothing;
  {
    plat::MutexLock guard(registrationLock_);
    switch (pingTimer.state.load()) {
      case kWatching:
        if (!pingTimer.IsTimeout()) break;
        pingTimer.Start();
        pingTimer.retries = kPingsAfterTheFirst;
        pingTimer.state = kPinging;
        ++registrationEpoch_;
        next = kPing;
        break;
      case kPinging:
        if (!pingTimer.IsTimeout()) break;
        if (pingTimer.retries.fetch_sub(1) != 0) {
          pingTimer.Start();
          next = kPing;
        } else {
          next = kGiveUp;
        }
        break;
      default:  // Off, InSession
        break;
    }
  }
  if (next == kPing) SendPing();
  if (next != kGiveUp) return;
  LogEvent(kEventError, "Manager is down.");
  Recycle(kManagerDownDelay);
}

void RenderServer::Recycle(float seconds) {
  LogDebug("Recycling\n");
  {
    plat::MutexLock guard(linkLock);
    AimLinkAtManager();
  }
  bool wasRegistered;
  {
    plat::MutexLock guard(registrationLock_);
    StartManagerTimer(seconds);
    wasRegistered = managerTimer.state.load() == kRegistered;
    ChangeRegistration(kRegistering);
    pingTimer.state = kKeepAliveOff;
    ResetRegisterRetries();
  }
  if (wasRegistered) LogRegistrationLost(*this);
  RefreshManagerAddress();
  renderer_.Cancel();
}

void RenderServer::ManagerHeardFrom() {
  metrics::NoteManagerHeard(TimerClockNow());
  plat::MutexLock guard(registrationLock_);
  pingTimer.Start();
  pingTimer.state = kWatching;
  ++registrationEpoch_;
}

void RenderServer::RefreshManagerAddress() {
  // The address in use stays until an answer comes: a send never waits for
  // a lookup.
  managerLookup_.Start(managerName, TimerClockNow());
}

void RenderServer::TakeManagerLookup() {
  uint32_t found = 0;
  NameRefresh::Outcome outcome = managerLookup_.Take(TimerClockNow(), &found);
  if (outcome == NameRefresh::kPending) return;
  char kept[16];
  plat::DottedAddress(managerAddress.load(), kept);
  if (outcome == NameRefresh::kAnswered) {
    lookupComplained_ = false;
    uint32_t was = managerAddress.exchange(found);
    if (was == found) return;
    char now[16];
    plat::DottedAddress(found, now);
    LogEvent(kEventInfo, "The manager %s is now at %s (was %s).", managerName, now, kept);
    return;
  }
  if (lookupComplained_.exchange(true)) return;
  if (outcome == NameRefresh::kFailed) {
    LogEvent(kEventWarning, "The manager's name %s did not resolve; its packets still go to %s.",
             managerName, kept);
    return;
  }
  LogEvent(kEventWarning,
           "The manager's name %s was not resolved within %u s; its packets still go to %s.",
           managerName, static_cast<unsigned>(NameRefresh::kBoundMs / 1000), kept);
}
