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
  if (sent) jobCancelled = 1;
  DeleteJobFiles();
  return sent;
}

void RenderServer::DeleteJobFiles() {
  if (jobFilePath[0] == 0) return;
  if (FileExists(jobFilePath)) plat::RemoveFile(jobFilePath);
  char archive[kPathMax];
  if (MakeArchivePath(jobFilePath, archive) && FileExists(archive)) {
    plat::RemoveFile(archive);
  }
}
