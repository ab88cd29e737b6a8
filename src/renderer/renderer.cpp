/*
 * Tells whether the renderer process runs, passes a cancel on to it and removes the job's files
 * from disk.
 */
#include "env/paths.h"
#include "link/job_paths.h"
#include "platform/platform.h"
#include "server/render_server.h"

int RenderServer::RendererAlive() {
  std::lock_guard<std::mutex> guard(processLock);
  return plat::ProcessStillActive(rendererProcess);
}

int RenderServer::CancelRenderer() {
  int sent = SendToRenderer(kRendererCanc, nullptr, 0, 0);
  // Only a cancel that went out starts the grace and makes AcceptAssignment refuse frames; the
  // files are deleted either way.
  if (sent) {
    jobCancelled = 1;
    cancelWatch_.Cancelled(CurrentJob(), TimerClockNow());
  }
  DeleteJobFiles();
  return sent;
}

void RenderServer::DeleteJobFiles() {
  char jobPath[kPathMax];
  CopyJobFilePath(jobPath);
  if (jobPath[0] == 0) return;
  if (FileExists(jobPath)) plat::RemoveFile(jobPath);
  char archive[kPathMax];
  if (MakeArchivePath(jobPath, archive) && FileExists(archive)) {
    plat::RemoveFile(archive);
  }
}
