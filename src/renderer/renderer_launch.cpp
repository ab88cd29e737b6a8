// The renderer's process: its launch after the last one has gone down, its
// priority, its end, and what a killed server left of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/log.h"
#include "env/paths.h"
#include "env/program.h"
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
  return RendererSystem{plat::TickCount,        plat::SleepMs,
                        plat::StartProcess,     plat::CurrentUserName,
                        plat::SetProcessPriority, plat::UdpPortOwner,
                        plat::UdpSocketAt,      plat::ProcessTreeUsage};
}

plat::TreeUsage RendererSystem::NoUsage(const plat::ProcessRecord&) { return plat::TreeUsage{}; }

uint64_t RendererSystem::SocketUnknown(uint32_t, uint16_t) { return plat::kSocketUnknown; }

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

// The whole command line on the job; 0 (logged) when it is too long.
int RendererSupervisor::CommandLine(char* out, const char* command, const char* jobPath) {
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

// Two transitions: the launch begins (the job and the renderer before it
// are taken), then its outcome is applied. The lock is free while the last
// renderer is waited for and while the new one starts: the datagram thread
// goes on meanwhile. Receptions take turns, so the job on hand stays the
// same until the launch is over.
int RendererSupervisor::Launch() {
  char command[kCommandLineSize];
  if (!Program(command, sizeof command)) {
    LogNotStarted(Observe().job, "no program to start");
    return 0;
  }
  uint32_t job;
  uint32_t before;
  char jobPath[kPathMax];
  bool stopping;
  {
    Section section(*this);
    job = jobs_.Current();
    stopping = stopping_;
    launching_ = !stopping;
    before = generation_;
    std::snprintf(jobPath, sizeof jobPath, "%s", jobPath_);
  }
  if (stopping) {
    LogDebug("Server is shutting down: Kelvo is not launched\n");
    LogNotStarted(job, "the server is stopping");
    return 0;
  }
  char commandLine[kCommandLineSize];
  plat::ProcessRecord started;
  int created = -1;
  {
    Outside outside(*this);
    WaitDown(before);
    if (CommandLine(commandLine, command, jobPath)) {
      starting_ = true;
      created = system_.start(commandLine, paths->homeDir, started);
    }
  }
  uint32_t generation = 0;
  if (created == 1) {
    // Only the process is watched; its thread's handle is not needed.
    plat::CloseProcessThread(started);
    Outside outside(*this);
    generation = process_.Adopt(started);
  }
  Adopted(job, before, generation, started.processId);
  JudgeHeld();
  if (created < 0) {
    LogNotStarted(job, "its command line is too long");
    return 0;
  }
  if (!created) {
    LogEvent(kEventError, "%s could not be started.\nCould not start render job.", command);
    LogNotStarted(job, "the system could not start it");
    return 0;
  }
  metrics_.Count(metrics::kRendererLaunches);
  LogEvent(kEventInfo, "Renderer started: job=%u pid=%u command=%s", ShownJob(job),
           static_cast<unsigned>(started.processId), commandLine);
  return 1;
}

void RendererSupervisor::LogNotStarted(uint32_t job, const char* reason) {
  LogEvent(kEventInfo, "Renderer not started: job=%u reason=%s", ShownJob(job), reason);
}

// The launch's outcome. A stop that began meanwhile may have passed its end
// of the renderer: the new one is ended at once.
void RendererSupervisor::Adopted(uint32_t job, uint32_t before, uint32_t generation,
                                 uint32_t processId) {
  RendererEffects fx;
  {
    Section section(*this);
    launching_ = false;
    starting_ = false;
    if (generation_ == before) {
      generation_ = 0;
      processId_ = 0;
    }
    if (generation != 0) {
      generation_ = generation;
      processId_ = processId;
      jobs_.Launched(job);
      verified_.Launched(job);
      // An archive command's time counts against the loading time-out.
      bool fromArrival = loadsFromArrival_ && job == jobs_.Current();
      loadingWatch_.Launched(job, fromArrival ? arrivedAt_ : eventNow_);
      if (stopping_) {
        fx.OnRenderer(RendererEffect::kRelease, job, generation, 1);
        generation_ = 0;
        processId_ = 0;
      } else {
        fx.SetPriority(job, generation, priorityWithUser_, priorityWithoutUser_);
      }
    }
  }
  Run(fx);
}

void RendererSupervisor::WaitDown(uint32_t generation) {
  if (generation == 0 || !process_.Alive(generation)) {
    process_.Release(generation, false);
    return;
  }
  LogDebug("Waiting for previous Kelvo session to go down...\n");
  bool running = true;
  // A shutdown does not wait longer than its own grace.
  for (int sleeps = 0;
       running && sleeps < (stopRequested_.load() ? kShutdownGraceSleeps : kWaitSleeps);
       ++sleeps) {
    system_.sleep(kWaitSleepMs);
    running = process_.Alive(generation);
  }
  if (running) LogDebug("Terminating previous Kelvo session by force...\n");
  process_.Release(generation, running);
  LogDebug("Kelvo is down...\n");
}

// The user database may be slow to answer: asked outside, like the setter.
void RendererSupervisor::ApplyPriority(const RendererEffect& item) {
  char user[kPathMax];
  uint32_t word = system_.userName(user, sizeof user) ? static_cast<uint32_t>(item.value)
                                                      : item.word;
  bool idle = word != 0;
  int applied = process_.SetPriority(item.generation, idle, system_.setPriority);
  // Without the right to raise a priority (Linux without CAP_SYS_NICE) the
  // renderer would stay idle unnoticed.
  if (applied == 0 && !priorityRefusalLogged_.exchange(true)) {
    LogEvent(kEventWarning, "The priority of Kelvo could not be set to %s.",
             idle ? "idle" : "normal");
  }
}

// The cancel goes out or not (a renderer still loading has no endpoint);
// either way no renderer outlives the server.
void RendererSupervisor::EndAtShutdown() {
  Probe probe = ProbeProcess();
  RendererEffects fx;
  int cancel;
  uint32_t generation;
  {
    Section section(*this);
    cancel = CancelAndRemoveJobFilesLocked(probe, fx);
    LogJobEnd(fx);
    stopping_ = true;
    stopRequested_ = true;
    generation = generation_;
    // Its going down is no failure now: the watchdog is not to report it.
    if (generation != 0 && state_ != kRendererUserSession) state_ = kRendererIdle;
    generation_ = 0;
    processId_ = 0;
  }
  Run(fx);
  if (generation == 0) return;
  Outside outside(*this);
  bool cancelSent = fx.Result(cancel) != 0;
  for (int poll = 0; cancelSent && poll < kShutdownGraceSleeps && process_.Alive(generation);
       ++poll) {
    system_.sleep(kWaitSleepMs);
  }
  bool running = process_.Alive(generation);
  if (running) LogDebug("Kelvo did not go down: ending it by force...\n");
  process_.Release(generation, running);
}
