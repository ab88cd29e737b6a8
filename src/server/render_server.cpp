#include "server/render_server.h"

#include <cstdio>
#include <cstring>

#include "env/log.h"

const char kDefaultManagerName[] = "localhost";

FrameResult lastCompleteResult = {};
FrameResult lastErrorResult = {};

RenderServer::RenderServer() {
  std::snprintf(managerName, sizeof managerName, "%s", kDefaultManagerName);
  std::snprintf(archiveCommand, sizeof archiveCommand, "%s", "pkunzip");
  std::snprintf(archiveOptions, sizeof archiveOptions, "%s", "-o");
  jobFilePath[0] = 0;
  rendererTimer.state = kRendererIdle;
  managerTimer.state = kUnregistered;
  pingTimer.seconds = 30.0f;
  pingTimer.state = kKeepAliveOff;
  pingTimer.Start();
}

RenderServer::~RenderServer() { Shutdown(); }

int RenderServer::Shutdown() {
  LogDebug("Server Shutdown\n");
  LogDebug("Server Shutdown Completed\n");
  return 1;
}
