#include "env/log.h"
#include "server/render_server.h"

void SessionThread(ConnectionInfo* info) {
  LogDebug("Entering TCP Thread\n");
  static_cast<RenderServer*>(info->user)->HandleSession(info);
  LogDebug("Exiting TCP Thread\n");
}

// Placeholders until the manager's commands are served.
void RenderServer::HandleSession(ConnectionInfo*) {}
uint16_t RenderServer::LookupCommand(const uint8_t*, int) { return 0xFFFF; }
