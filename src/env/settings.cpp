#include "server/render_server.h"

// Placeholder until the settings file lands.
int RenderServer::LoadSettings() { return 0; }
void RenderServer::SaveSettings() {}
