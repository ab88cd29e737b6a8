#include "server/render_server.h"

// Placeholders until frame assignment and the watchdog land.
int RenderServer::AcceptAssignment(int32_t) { return 0; }
int RenderServer::AssignFrame() { return 1; }
void RenderServer::WatchRenderer() {}
