/*
 * Installs the service only after a temporary RenderServer has loaded the settings; that server is
 * destroyed first, and a failure returns -1.
 */
#include "host/install.h"

#include <cstdio>
#include <memory>
#include <new>

#include "host/service.h"
#include "server/render_server.h"
#include "server/start_checks.h"

int InstallOption() {
  std::unique_ptr<RenderServer> server(new (std::nothrow) RenderServer());
  if (!server) return -1;
  if (!server->LoadSettings()) {
    PrintSettingsMissing(server->DefaultsFailure(), "Server not installed.");
    return -1;
  }
  server.reset();
  return InstallService();
}
