// The renderer's process: its launch after the last one has gone down, its
// priority, its end, and what a killed server left of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/log.h"
#include "env/metrics.h"
#include "env/paths.h"
#include "host/command_line.h"
#include "platform/platform.h"
#include "renderer/renderer_supervisor.h"

namespace {

// The longest command line is 511 characters; an environment value of the
// debug launch is at most 259.
constexpr int kCommandLineSize = 512;
constexpr int kEnvironmentValueSize = 260;
constexpr int kWaitSleeps = 150;
constexpr unsigned kWaitSleepMs = 100;
constexpr int kShutdownGraceSleeps = 30;

// The debug command: SRVDBG, a space and SRVEXE. 0 (with the error logged)
// when either is unset or too long, since a cut value would start some other
// program.
int DebugCommand(char* command, size_t size) {
  const char* names[2] = {"SRVDBG", "SRVEXE"};
  const char* values[2];
  for (int i = 0; i < 2; ++i) {
    values[i] = std::getenv(names[i]);
    if (values[i] == nullptr || values[i][0] == 0) {
      LogEvent(kEventError, "%s is not set.\nCould not start render job.", names[i]);
      return 0;
    }
    if (std::strlen(values[i]) >= static_cast<size_t>(kEnvironmentValueSize)) {
      LogEvent(kEventError, "%s is longer than %d characters.\nCould not start render job.",
               names[i], kEnvironmentValueSize - 1);
      return 0;
    }
  }
  std::snprintf(command, size, "%s %s", values[0], values[1]);
  return 1;
}

// The program to start: the debug command or the renderer beside the server.
int Program(char* command, size_t size) {
  if (debugLaunch.load() != 0) return DebugCommand(command, size);
  RendererExecutablePath(paths->homeDir, command);
  if (!FileExists(command)) {
    LogEvent(kEventError, "%s not found.\nCould not start render job.", command);
    return 0;
  }
  return 1;
}

void WarnOfLeftovers(int ended, const char* what) {
  if (ended > 0) {
    LogEvent(kEventWarning, "Ended %d process%s of %s left running by an earlier server.", ended,
             ended == 1 ? "" : "es", what);
  }
}

}  // namespace

RendererSystem RendererSystem::Real() {
  return RendererSystem{TimerClockNow,          plat::SleepMs,
                        plat::StartProcess,     plat::CurrentUserName,
                        plat::SetProcessPriority, plat::UdpPortOwner};
}

bool ProcessTreeRecordPath(char* out, const char* name) {
  if (paths == nullptr || paths->networkDir[0] == 0) return false;
  int n = std::snprintf(out, kPathMax, "%s%s", paths->networkDir, name);
  return n > 0 && n < kPathMax;
}

void RendererSupervisor::EndLeftoverRenderer() {
  char record[kPathMax];
  if (!ProcessTreeRecordPath(record, "Renderer.run")) return;
  WarnOfLeftovers(plat::EndRecordedProcessTree(record), "a Kelvo");
}

// The whole command line on the job on hand; 0 (logged) when it is too long.
int RendererSupervisor::CommandLine(char* out, char* command) {
  char jobPath[kPathMax];
  CopyJob(nullptr, jobPath);
  char argument[kCommandLineSize];
  std::snprintf(argument, sizeof argument, "-server \"%s\"", jobPath);
  int length = debugLaunch.load() != 0
                   ? std::snprintf(out, kCommandLineSize, "%s %s", command, argument)
                   : std::snprintf(out, kCommandLineSize, "\"%s\" %s", command, argument);
  if (length < 0 || length >= kCommandLineSize) {
    LogEvent(kEventError,
             "The command line of Kelvo is longer than %d characters.\n"
             "Could not start render job.",
             kCommandLineSize - 1);
    return 0;
  }
  LogDebug("Launching Kelvo:\n     Cmd: %s\n     Arg: %s\n", command, argument);
  return 1;
}

// The lock is free while the last renderer is waited for and while the new
// one starts: the datagram thread goes on meanwhile. Receptions take turns,
// so the job on hand stays the same until the launch is over.
int RendererSupervisor::Launch() {
  char command[kCommandLineSize];
  if (!Program(command, sizeof command)) return 0;
  uint32_t job;
  {
    plat::MutexLock lock(mu_);
    if (stopping_) {
      LogDebug("Server is shutting down: Kelvo is not launched\n");
      return 0;
    }
    job = jobs_.Current();
    launching_ = true;
  }
  WaitDown();
  char commandLine[kCommandLineSize];
  plat::ProcessRecord started;
  int created = -1;
  if (CommandLine(commandLine, command)) {
    {
      plat::MutexLock lock(mu_);
      starting_ = true;
    }
    created = system_.start(commandLine, paths->homeDir, started);
  }
  {
    plat::MutexLock lock(mu_);
    launching_ = false;
    if (created != 1) starting_ = false;
  }
  if (created < 0) return 0;
  if (created) {
    // Only the process is watched; its thread's handle is not needed.
    plat::CloseProcessThread(started);
    Adopt(started, job);
    metrics::Count(metrics::kRendererLaunches);
  } else {
    LogEvent(kEventError, "%s could not be started.\nCould not start render job.", command);
  }
  ApplyPriority();
  return created ? 1 : 0;
}

// A stop that began meanwhile may have passed its end of the renderer: the
// new one is ended at once.
void RendererSupervisor::Adopt(const plat::ProcessRecord& started, uint32_t job) {
  uint32_t generation;
  {
    plat::MutexLock lock(mu_);
    process_ = started;
    starting_ = false;
    generation = ++processGeneration_;
    jobs_.Launched(job);
    verified_.Launched(job);
    // An archive command's time counts against the loading time-out.
    bool fromArrival = loadsFromArrival_ && job == jobs_.Current();
    loadingWatch_.Launched(job, fromArrival ? arrivedAt_ : system_.now());
    char record[kPathMax];
    if (ProcessTreeRecordPath(record, "Renderer.run")) plat::RecordProcessTree(record, started);
    if (!stopping_) return;
  }
  Release(generation, true);
}

bool RendererSupervisor::Alive() {
  plat::MutexLock lock(mu_);
  return plat::ProcessStillActive(process_) != 0;
}

// False once the renderer of that adoption is gone, released or replaced.
bool RendererSupervisor::AliveOf(uint32_t generation) {
  plat::MutexLock lock(mu_);
  return generation == processGeneration_ && plat::ProcessStillActive(process_) != 0;
}

// The record is taken out under the lock; the kill and its bounded wait run
// without it.
void RendererSupervisor::Release(uint32_t generation, bool kill) {
  plat::ProcessRecord taken;
  {
    plat::MutexLock lock(mu_);
    if (generation != processGeneration_ || process_.process == 0) return;
    taken = process_;
    process_ = plat::ProcessRecord{};
    char record[kPathMax];
    if (ProcessTreeRecordPath(record, "Renderer.run")) plat::ForgetProcessTree(record);
  }
  if (kill) {
    plat::KillProcess(taken);
    metrics::Count(metrics::kRenderersEndedByForce);
  }
  plat::CloseProcess(taken);
}

// Ends the renderer while it is the one launched for this job; its record
// stays for the reset that follows.
void RendererSupervisor::KillLaunched(uint32_t job) {
  plat::ProcessRecord taken;
  uint32_t generation;
  {
    plat::MutexLock lock(mu_);
    if (process_.process == 0 || jobs_.LaunchedJob() != job) return;
    taken = process_;
    process_ = plat::ProcessRecord{};
    generation = processGeneration_;
  }
  plat::KillProcess(taken);
  metrics::Count(metrics::kRenderersEndedByForce);
  {
    plat::MutexLock lock(mu_);
    if (generation == processGeneration_ && process_.process == 0) {
      process_ = taken;
      return;
    }
  }
  plat::CloseProcess(taken);
}

void RendererSupervisor::WaitDown() {
  uint32_t generation;
  {
    plat::MutexLock lock(mu_);
    if (process_.process == 0) return;
    generation = processGeneration_;
  }
  LogDebug("Waiting for previous Kelvo session to go down...\n");
  bool running = AliveOf(generation);
  // A shutdown does not wait longer than its own grace.
  for (int sleeps = 0; running && sleeps < (Stopping() ? kShutdownGraceSleeps : kWaitSleeps);
       ++sleeps) {
    system_.sleep(kWaitSleepMs);
    running = AliveOf(generation);
  }
  if (running) LogDebug("Terminating previous Kelvo session by force...\n");
  Release(generation, running);
  LogDebug("Kelvo is down...\n");
}

void RendererSupervisor::ApplyPriority() {
  uint32_t withUser, withoutUser;
  {
    plat::MutexLock lock(mu_);
    if (process_.process == 0) return;
    withUser = priorityWithUser_;
    withoutUser = priorityWithoutUser_;
  }
  // Asked without the lock: the user database may be slow to answer.
  char user[kPathMax];
  uint32_t word = system_.userName(user, sizeof user) ? withUser : withoutUser;
  bool idle = word != 0;
  bool warn;
  {
    plat::MutexLock lock(mu_);
    if (process_.process == 0 || !plat::ProcessStillActive(process_)) return;
    int applied = system_.setPriority(process_, idle);
    // Without the right to raise a priority (Linux without CAP_SYS_NICE) the
    // renderer would stay idle unnoticed.
    warn = !applied && !priorityRefusalLogged_;
    if (warn) priorityRefusalLogged_ = true;
  }
  if (warn) {
    LogEvent(kEventWarning, "The priority of Kelvo could not be set to %s.",
             idle ? "idle" : "normal");
  }
}

// The cancel went out or not (a renderer still loading has no endpoint);
// either way no renderer outlives the server.
void RendererSupervisor::EndAtShutdown() {
  bool cancelSent = Cancel() != 0;
  uint32_t generation;
  {
    plat::MutexLock lock(mu_);
    stopping_ = true;
    if (process_.process == 0) return;
    generation = processGeneration_;
    // Its going down is no failure now: the watchdog is not to report it.
    if (state_ != kRendererUserSession) state_ = kRendererIdle;
  }
  for (int poll = 0; cancelSent && poll < kShutdownGraceSleeps && AliveOf(generation); ++poll) {
    system_.sleep(kWaitSleepMs);
  }
  bool running = AliveOf(generation);
  if (running) LogDebug("Kelvo did not go down: ending it by force...\n");
  Release(generation, running);
}
