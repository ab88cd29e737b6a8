#include <cstdio>

#include "env/log.h"
#include "link/manager_link.h"
#include "platform/net.h"

namespace {
constexpr float kNotRespondingPeriod = 30.0f;
constexpr float kRegisterFailedPeriod = 180.0f;
constexpr int16_t kPingsAfterTheFirst = 12;
constexpr float kManagerDownDelay = 60.0f;
}  // namespace

void ManagerLink::StartManagerTimer(float seconds) {
  managerTimer_.seconds = seconds;
  managerTimer_.Start();
}

void ManagerLink::ResetRegisterRetries() {
  managerTimer_.retries = static_cast<int16_t>(settings_.limits.ackRetries);
}

// Every change of the registration's or the keep-alive's state counts up
// the epoch, so that what follows a send applies only where nothing else
// has changed the state meanwhile.
void ManagerLink::ChangeRegistration(uint16_t state) {
  managerTimer_.state = state;
  ++registrationEpoch_;
}

// The REGS is decided as sent: `sentState` with `sentPeriod`. One that does
// not go out moves the machine to RegisterFailed afterwards, unless another
// thread (an EXIT's confirmation) has changed it since.
ManagerLink::RegistrationStep ManagerLink::PlanRegister(uint16_t sentState, float sentPeriod) {
  sessionHold_.Reset();
  StartManagerTimer(sentPeriod);
  if (sentState == kRegistering) ResetRegisterRetries();
  ChangeRegistration(sentState);
  RegistrationStep step;
  step.send = true;
  step.epoch = registrationEpoch_;
  return step;
}

ManagerLink::RegistrationStep ManagerLink::StepRegistration() {
  RegistrationStep none;
  switch (managerTimer_.state.load()) {
    case kUnregistered:
      return PlanRegister(kRegistering, settings_.limits.ackTimeout);
    case kRegistering:
      return StepRegistering();
    case kNotResponding: {
      if (!managerTimer_.IsTimeout()) return none;
      RegistrationStep step = PlanRegister(kNotResponding, kNotRespondingPeriod);
      step.refreshAfter = true;
      return step;
    }
    case kRegisterFailed: {
      if (!managerTimer_.IsTimeout()) return none;
      RegistrationStep step = PlanRegister(kRegistering, settings_.limits.ackTimeout);
      step.refreshBefore = true;
      step.warnOfFailure = true;
      return step;
    }
    default:  // Registered, Withdrawn
      return none;
  }
}

ManagerLink::RegistrationStep ManagerLink::StepRegistering() {
  RegistrationStep none;
  // An open session holds the countdown without using up a retry, but no
  // longer than a silent session could stay open.
  if (keepAliveTimer_.state == kInSession && sessionHold_.Holds(system_.clock())) {
    StartManagerTimer(settings_.limits.ackTimeout);
    return none;
  }
  if (!managerTimer_.IsTimeout()) return none;
  int16_t left = managerTimer_.retries.fetch_sub(1);
  if (left != 0) {
    sessionHold_.Reset();
    StartManagerTimer(settings_.limits.ackTimeout);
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

void ManagerLink::RunRegistration() {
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
void ManagerLink::RunKeepAlive() {
  enum { kNothing, kPing, kGiveUp } next = kNothing;
  {
    plat::MutexLock guard(registrationLock_);
    switch (keepAliveTimer_.state.load()) {
      case kWatching:
        if (!keepAliveTimer_.IsTimeout()) break;
        keepAliveTimer_.Start();
        keepAliveTimer_.retries = kPingsAfterTheFirst;
        keepAliveTimer_.state = kPinging;
        ++registrationEpoch_;
        next = kPing;
        break;
      case kPinging:
        if (!keepAliveTimer_.IsTimeout()) break;
        if (keepAliveTimer_.retries.fetch_sub(1) != 0) {
          keepAliveTimer_.Start();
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

void ManagerLink::Recycle(float seconds) {
  LogDebug("Recycling\n");
  {
    plat::MutexLock guard(linkLock_);
    AimLinkAtManager();
  }
  bool wasRegistered;
  {
    plat::MutexLock guard(registrationLock_);
    StartManagerTimer(seconds);
    wasRegistered = managerTimer_.state.load() == kRegistered;
    ChangeRegistration(kRegistering);
    keepAliveTimer_.state = kKeepAliveOff;
    ResetRegisterRetries();
  }
  if (wasRegistered) {
    char manager[kPathMax + 64];
    DescribeManager(manager, sizeof manager);
    LogEvent(kEventWarning, "Registration with %s lost.", manager);
  }
  RefreshManagerAddress();
  renderer_->CancelAndRemoveJobFiles();
}

void ManagerLink::ManagerHeardFrom() {
  metrics_.NoteManagerHeard(system_.clock());
  plat::MutexLock guard(registrationLock_);
  keepAliveTimer_.Start();
  keepAliveTimer_.state = kWatching;
  ++registrationEpoch_;
}

void ManagerLink::RefreshManagerAddress() {
  // The address in use stays until an answer comes: a send never waits for
  // a lookup.
  managerLookup_.Start(settings_.managerName, system_.clock());
}

void ManagerLink::TakeManagerLookup() {
  uint32_t found = 0;
  NameRefresh::Outcome outcome = managerLookup_.Take(system_.clock(), &found);
  if (outcome == NameRefresh::kPending) return;
  char kept[16];
  plat::DottedAddress(managerAddress_.load(), kept);
  if (outcome == NameRefresh::kAnswered) {
    lookupComplained_ = false;
    uint32_t was = managerAddress_.exchange(found);
    if (was == found) return;
    char now[16];
    plat::DottedAddress(found, now);
    LogEvent(kEventInfo, "The manager %s is now at %s (was %s).", settings_.managerName, now, kept);
    return;
  }
  if (lookupComplained_.exchange(true)) return;
  if (outcome == NameRefresh::kFailed) {
    LogEvent(kEventWarning, "The manager's name %s did not resolve; its packets still go to %s.",
             settings_.managerName, kept);
    return;
  }
  LogEvent(kEventWarning,
           "The manager's name %s was not resolved within %u s; its packets still go to %s.",
           settings_.managerName, static_cast<unsigned>(NameRefresh::kBoundMs / 1000), kept);
}

void ManagerLink::SetKeepAlive(uint16_t state) {
  plat::MutexLock guard(registrationLock_);
  keepAliveTimer_.Start();
  keepAliveTimer_.state = state;
  ++registrationEpoch_;
}

void ManagerLink::ConfirmRegistration(const ConnectionInfo* info) {
  LogDebug("Received \"End of Connection\" command from %s\n", info->hostName);
  plat::MutexLock guard(registrationLock_);
  uint16_t state = managerTimer_.state;
  if (state != kRegistering && state != kNotResponding) return;
  managerTimer_.seconds = settings_.limits.ackTimeout;
  managerTimer_.Start();
  ChangeRegistration(kRegistered);
  managerGoingDown_ = 0;
  managerTimer_.retries = static_cast<int16_t>(settings_.limits.ackRetries);
  guard.Unlock();
  char manager[kPathMax + 64];
  DescribeManager(manager, sizeof manager);
  LogEvent(kEventInfo, "Registered with %s.", manager);
}

void ManagerAddressText(uint32_t address, char* out, size_t size) {
  if (address == 0) {
    std::snprintf(out, size, "%s", "not resolved");
    return;
  }
  char dotted[16];
  plat::DottedAddress(address, dotted);
  std::snprintf(out, size, "%s", dotted);
}

void ManagerLink::DescribeManager(char* out, size_t size) const {
  char address[32];
  ManagerAddressText(managerAddress_.load(), address, sizeof address);
  std::snprintf(out, size, "the manager %s (%s) at port %u", settings_.managerName, address,
                static_cast<unsigned>(settings_.managerPort));
}
