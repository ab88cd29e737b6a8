/*
 * Logs one event at start-up that sums up the settings in force, including the renderer's path or,
 * when debugLaunch is set, two environment variables in its place.
 */
#include "server/start_report.h"

#include <cstdio>
#include <cstdlib>

#include "env/log.h"
#include "env/paths.h"
#include "env/program.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "link/manager_link.h"

namespace {

const char* EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable reads like an unset one, and the %s that prints the result never gets null.
  return value != nullptr && value[0] != 0 ? value : "(not set)";
}

void RendererText(char* out, size_t size) {
  if (debugLaunch.load() != 0) {
    std::snprintf(out, size, "SRVDBG %s with SRVEXE %s", EnvironmentText("SRVDBG"),
                  EnvironmentText("SRVEXE"));
    return;
  }
  char path[kPathMax];
  std::snprintf(out, size, "%s", RendererExecutablePath(paths->homeDir, path));
}

}  // namespace

// Initialise calls this even when the manager's name did not resolve, having set the address to 0.
void LogStartUpSettings(const Settings& settings, uint32_t managerAddress) {
  char address[32];
  ManagerAddressText(managerAddress, address, sizeof address);
  // Room for two environment values; snprintf cuts longer ones.
  char renderer[2 * kPathMax];
  RendererText(renderer, sizeof renderer);
  LogEvent(kEventInfo,
           "Starting with the manager %s (%s) at port %u, own port %u, debug level %d, jobs in %sTemp%c, "
           "renderer %s.",
           settings.managerName, address, static_cast<unsigned>(settings.managerPort),
           static_cast<unsigned>(settings.port), static_cast<int>(debugLevel.load()),
           paths->networkDir, plat::kPathSeparator, renderer);
}
