#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/log.h"
#include "env/paths.h"
#include "host/command_line.h"
#include "platform/platform.h"
#include "renderer/renderer_seams.h"
#include "server/render_server.h"

namespace {

// The longest command line is 511 characters; an environment value of the
// debug launch is at most 259.
constexpr int kCommandLineSize = 512;
constexpr int kEnvironmentValueSize = 260;
constexpr int kWaitSleeps = 150;
constexpr unsigned kWaitSleepMs = 100;
constexpr int kShutdownGraceSleeps = 30;
constexpr float kUserSessionRecycleDelay = 6.0f;

std::atomic<RendererSleepFunction> waitSleep{plat::SleepMs};
std::atomic<UserNameFunction> userNameSource{plat::CurrentUserName};
std::atomic<ProcessStartFunction> processStarter{plat::StartProcess};
std::atomic<PrioritySetFunction> prioritySetter{plat::SetProcessPriority};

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

}  // namespace

void SetRendererWaitSleep(RendererSleepFunction sleep) {
  waitSleep = sleep != nullptr ? sleep : plat::SleepMs;
}

void SetUserNameSource(UserNameFunction source) {
  userNameSource = source != nullptr ? source : plat::CurrentUserName;
}

void SetProcessStarter(ProcessStartFunction start) {
  processStarter = start != nullptr ? start : plat::StartProcess;
}

void SetPrioritySetter(PrioritySetFunction set) {
  prioritySetter = set != nullptr ? set : plat::SetProcessPriority;
}

int RenderServer::LaunchRenderer() {
  const bool debug = debugLaunch.load() != 0;
  char command[kCommandLineSize];
  if (debug) {
    if (!DebugCommand(command, sizeof command)) return 0;
  } else {
    RendererExecutablePath(paths->homeDir, command);
    if (!FileExists(command)) {
      LogEvent(kEventError, "%s not found.\nCould not start render job.", command);
      return 0;
    }
  }

  // Held through the creation: a reset that runs meanwhile must find the
  // new renderer, not a gap that it would take for no renderer at all.
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (ShuttingDown()) {
    LogDebug("Server is shutting down: Kelvo is not launched\n");
    return 0;
  }
  WaitRendererDown();

  char jobPath[kPathMax];
  CopyJobFilePath(jobPath);

  char argument[kCommandLineSize];
  std::snprintf(argument, sizeof argument, "-server \"%s\"", jobPath);
  char commandLine[kCommandLineSize];
  int length = debug ? std::snprintf(commandLine, sizeof commandLine, "%s %s", command, argument)
                     : std::snprintf(commandLine, sizeof commandLine, "\"%s\" %s", command,
                                     argument);
  if (length < 0 || length >= kCommandLineSize) {
    LogEvent(kEventError,
             "The command line of Kelvo is longer than %d characters.\n"
             "Could not start render job.",
             kCommandLineSize - 1);
    return 0;
  }

  LogDebug("Launching Kelvo:\n     Cmd: %s\n     Arg: %s\n", command, argument);
  plat::ProcessRecord started;
  int created = processStarter.load()(commandLine, paths->homeDir, started);
  if (created) {
    // Only the process is watched; its thread's handle is not needed.
    plat::CloseProcessThread(started);
    AdoptRenderer(started);
  } else {
    LogEvent(kEventError, "%s could not be started.\nCould not start render job.", command);
  }
  ApplyPriority();
  // A shutdown that began meanwhile may have passed its end of the renderer.
  if (created && ShuttingDown()) ReleaseRendererProcess(true);
  return created ? 1 : 0;
}

void RenderServer::WaitRendererDown() {
  {
    std::lock_guard<std::mutex> guard(processLock);
    if (rendererProcess.process == 0) return;
  }
  LogDebug("Waiting for previous Kelvo session to go down...\n");
  bool running = RendererAlive() != 0;
  // A shutdown does not wait longer than its own grace.
  for (int sleeps = 0;
       running && sleeps < (ShuttingDown() ? kShutdownGraceSleeps : kWaitSleeps); ++sleeps) {
    waitSleep.load()(kWaitSleepMs);
    running = RendererAlive() != 0;
  }
  if (running) LogDebug("Terminating previous Kelvo session by force...\n");
  ReleaseRendererProcess(running);
  LogDebug("Kelvo is down...\n");
}

void RenderServer::ApplyPriority() {
  {
    std::lock_guard<std::mutex> guard(processLock);
    if (rendererProcess.process == 0) return;
  }
  // Asked outside the leaf lock: the user database may be slow to answer.
  char user[kPathMax];
  uint32_t word = priorityWithoutUser;
  if (userNameSource.load()(user, sizeof user)) word = priorityWithUser;
  bool idle = word != 0;
  int applied = 1;
  {
    std::lock_guard<std::mutex> guard(processLock);
    if (rendererProcess.process == 0 || !plat::ProcessStillActive(rendererProcess)) return;
    applied = prioritySetter.load()(rendererProcess, idle);
  }
  // Without the right to raise a priority (Linux without CAP_SYS_NICE) the
  // renderer would stay idle unnoticed.
  if (!applied && !priorityRefusalLogged_.exchange(true)) {
    LogEvent(kEventWarning, "The priority of Kelvo could not be set to %s.",
             idle ? "idle" : "normal");
  }
}

void RenderServer::ResetRenderer(uint32_t job) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  uint32_t current = jobs_.Current();
  if (job == RendererJobs::kCurrent) job = current;
  if (job != current) {
    // The job on hand and its renderer are left as they are.
    LogDebug("Kelvo of an earlier job is down\n");
    if (jobs_.LaunchedJob() == job) WaitRendererDown();
    return;
  }
  cancelWatch_.Settle(job);
  bool userSession = rendererTimer.state.exchange(kRendererIdle) == kRendererUserSession;
  {
    std::lock_guard<std::recursive_mutex> links(linkLock);
    rendererLink = ConnectionInfo();
  }
  AimLinkAtManager();
  WaitRendererDown();
  // A user's session withdrew the server from the manager.
  if (userSession) Recycle(kUserSessionRecycleDelay);
  currentFrame = -1;
  assignedFrame = -2;
}
