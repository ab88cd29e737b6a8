#include "host/install.h"

#include <cstdio>
#include <memory>
#include <new>

#include "host/service.h"
#include "server/render_server.h"

int InstallOption() {
  std::unique_ptr<RenderServer> server(new (std::nothrow) RenderServer());
  if (!server) return -1;
  if (!server->LoadSettings()) {
    std::printf("Server.ini not found. Default created. Server not installed.");
    // No line end follows, so nothing else would push it out.
    std::fflush(stdout);
    return -1;
  }
  server.reset();
  return InstallService();
}
