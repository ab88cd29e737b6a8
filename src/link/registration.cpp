/*
 * Keeps this server registered with its manager through two timed state machines. RunRegistration
 * sends REGS and repeats it on time-outs, at longer intervals once the manager stays silent;
 * RunKeepAlive pings a quiet manager and, when the pings run out, has Recycle start registration
 * over. Both share managerTimer and pingTimer with the session code, where an EXIT command
 * confirms the registration and an open session suspends the pings. Address lookups are begun by
 * RefreshManagerAddress and collected later by TakeManagerLookup.
 */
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

// A REGS that went out keeps the machine in `sentState` with `sentPeriod`;
// one that did not moves it to RegisterFailed.
bool RenderServer::TryRegister(uint16_t sentState, float sentPeriod) {
  // Each try gets a fresh hold, so an open session can delay the next repeat by the full idle
  // limit again.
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
      if (!managerTimer.IsTimeout()) break;
      TryRegister(kNotResponding, kNotRespondingPeriod);
      RefreshManagerAddress();
      break;
    case kRegisterFailed:
      if (!managerTimer.IsTimeout()) break;
      RefreshManagerAddress();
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
  // fetch_sub gives the count before the decrement: with ackRetries at 3, expiries read 3, 2 and 1
  // and resend, and the fourth reads 0 and gives up.
  int16_t left = managerTimer.retries.fetch_sub(1);
  if (left != 0) {
    TryRegister(kRegistering, limits.ackTimeout);
    return;
  }
  LogEvent(kEventWarning, "Manager Not Responding");
  StartManagerTimer(kNotRespondingPeriod);
  managerTimer.state = kNotResponding;
  RefreshManagerAddress();
}

void RenderServer::RunKeepAlive() {
  switch (pingTimer.state.load()) {
    case kWatching:
      if (!pingTimer.IsTimeout()) return;
      SendPing();
      pingTimer.Start();
      // Twelve more follow the ping just sent: expiries that read 12 down to 1 each send one, and
      // the next reads 0 and recycles, after 13 pings.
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
    // SendToManager aims and sends through the same managerLink under this lock, so the link is
    // not changed in the middle of its send.
    plat::MutexLock guard(linkLock);
    AimLinkAtManager();
  }
  StartManagerTimer(seconds);
  // The exchange yields the old state, so a loss is logged only if the server was registered. The
  // next REGS waits until the period set above expires.
  if (managerTimer.state.exchange(kRegistering) == kRegistered) LogRegistrationLost(*this);
  pingTimer.state = kKeepAliveOff;
  ResetRegisterRetries();
  RefreshManagerAddress();
  renderer_.Cancel();
}

void RenderServer::ManagerHeardFrom() {
  metrics::NoteManagerHeard(TimerClockNow());
  // Restarted before the state changes, so RunKeepAlive does not find Watching with an expired
  // period and ping at once.
  pingTimer.Start();
  pingTimer.state = kWatching;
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
  // One complaint per run of failures: the flag stays set until a lookup is answered.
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
