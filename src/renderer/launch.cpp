#include "server/render_server.h"

// Placeholders until the renderer process control lands.
int RenderServer::LaunchRenderer() { return 0; }
void RenderServer::WaitRendererDown() {}
void RenderServer::ApplyPriority() {}
void RenderServer::ResetRenderer() { rendererTimer.state = kRendererIdle; }
