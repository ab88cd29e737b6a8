// What keeps the renderer in step with the server's own life: which job a
// renderer belongs to, its end at shutdown, and the end of one that a killed
// server left running.
#include <cstdio>

#include "env/log.h"
#include "env/paths.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "server/render_server.h"

namespace {

// After the cancel, a renderer gets this long to go down by itself.
constexpr int kShutdownGracePolls = 30;
constexpr unsigned kShutdownGracePollMs = 100;

// Names the trees of the running renderer (name "Renderer.run") or archive
// commands (name "Unpack.run") while they run.
bool TreeRecordPath(char* out, const char* name = "Renderer.run") {
  if (paths == nullptr || paths->networkDir[0] == 0) return false;
  int n = std::snprintf(out, kPathMax, "%s%s", paths->networkDir, name);
  return n > 0 && n < kPathMax;
}

void WarnOfLeftovers(int ended, const char* what) {
  if (ended > 0) {
    LogEvent(kEventWarning, "Ended %d process%s of %s left running by an earlier server.", ended,
             ended == 1 ? "" : "es", what);
  }
}

}  // namespace

bool RenderServer::ShuttingDown() const { return stop_.Raised(); }

uint32_t RenderServer::CurrentJob() const { return jobs_.Current(); }

void RenderServer::NoteNewJob() {
  std::lock_guard<std::recursive_mutex> links(linkLock);
  jobs_.NewJob(rendererLink.address, rendererLink.remotePort);
}

void RenderServer::AdoptRenderer(const plat::ProcessRecord& started) {
  {
    // Together, so that the record never names another job's renderer.
    std::lock_guard<std::mutex> guard(processLock);
    rendererProcess = started;
    jobs_.Launched(jobs_.Current());
    loadingWatch_.Launched(jobs_.Current(), TimerClockNow());
  }
  char record[kPathMax];
  if (TreeRecordPath(record)) plat::RecordProcessTree(record, started);
}

void RenderServer::KillRendererOf(uint32_t job) {
  std::lock_guard<std::mutex> guard(processLock);
  if (rendererProcess.process != 0 && jobs_.LaunchedJob() == job) {
    plat::KillProcess(rendererProcess);
  }
}

void RenderServer::ReleaseRendererProcess(bool kill) {
  std::lock_guard<std::mutex> guard(processLock);
  if (rendererProcess.process == 0) return;
  if (kill) plat::KillProcess(rendererProcess);
  plat::CloseProcess(rendererProcess);
  char record[kPathMax];
  if (TreeRecordPath(record)) plat::ForgetProcessTree(record);
}

// The cancel went out or not (a renderer still loading has no endpoint);
// either way no renderer outlives the server.
void RenderServer::EndRendererAtShutdown(bool cancelSent) {
  {
    std::lock_guard<std::mutex> guard(processLock);
    if (rendererProcess.process == 0) return;
  }
  // Its going down is no failure now: the watchdog is not to report it.
  uint16_t state = rendererTimer.state;
  if (state != kRendererUserSession) {
    rendererTimer.state.compare_exchange_strong(state, kRendererIdle);
  }
  for (int poll = 0; cancelSent && poll < kShutdownGracePolls && RendererAlive(); ++poll) {
    plat::SleepMs(kShutdownGracePollMs);
  }
  bool running = RendererAlive() != 0;
  if (running) LogDebug("Kelvo did not go down: ending it by force...\n");
  ReleaseRendererProcess(running);
}

void RenderServer::EndUnlaunchedJob(uint32_t job) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (job == CurrentJob()) RetireRenderer(job);
}

void RenderServer::RetireRenderer(uint32_t job) {
  // The renderer of the job before says nothing about the job on hand.
  if (job == CurrentJob()) ReportRendererGone();
  ResetRenderer(job);
}

void RenderServer::EndLeftoverRenderer() {
  char record[kPathMax];
  if (!TreeRecordPath(record)) return;
  WarnOfLeftovers(plat::EndRecordedProcessTree(record), "a Kelvo");
}

void RenderServer::SuperviseArchiveCommands() {
  char record[kPathMax];
  if (!TreeRecordPath(record, "Unpack.run")) return;
  WarnOfLeftovers(plat::EndRecordedProcessTree(record), "an archive command");
  plat::RecordShellCommandsIn(record);
}
