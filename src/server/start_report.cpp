/*
 * Writes the log lines that name the manager, its address and its port at start-up and at each
 * change of registration. The functions take what they print from the RenderServer and from
 * process-wide settings, and change neither. The manager's address goes through one helper, so an
 * unresolved name reads the same in each line.
 */
#include "server/start_report.h"

#include <cstdio>
#include <cstdlib>

#include "env/log.h"
#include "env/paths.h"
#include "host/command_line.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/render_server.h"

namespace {

void ManagerAddressText(const RenderServer& server, char* out, size_t size) {
  // Loaded once, so the address tested against 0 is also the one printed, even if another thread
  // changes it meanwhile. 0 stands for a name that has not resolved.
  uint32_t at = server.managerAddress.load();
  if (at == 0) {
    std::snprintf(out, size, "%s", "not resolved");
    return;
  }
  char dotted[16];
  plat::DottedAddress(at, dotted);
  std::snprintf(out, size, "%s", dotted);
}

// A variable that is set but empty also reads "(not set)". A value found is the environment's own
// storage, so it is used at once and not kept.
const char* EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != 0 ? value : "(not set)";
}

// With debugLaunch on, the line shows the two environment variables instead of the renderer's
// path, so a missing one is visible in the log.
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

void LogStartUpSettings(const RenderServer& server) {
  char address[32];
  ManagerAddressText(server, address, sizeof address);
  char renderer[2 * kPathMax];
  RendererText(renderer, sizeof renderer);
  // networkDir brings its own trailing separator, so "Temp" follows it directly. The casts give
  // the variable arguments the exact types that %u and %d expect.
  LogEvent(kEventInfo,
           "Starting with the manager %s (%s) at port %u, own port %u, debug level %d, jobs in %sTemp%c, "
           "renderer %s.",
           server.managerName, address, static_cast<unsigned>(server.managerPort),
           static_cast<unsigned>(server.port), static_cast<int>(debugLevel.load()),
           paths->networkDir, plat::kPathSeparator, renderer);
}

void LogRegistrationReached(const RenderServer& server) {
  char address[32];
  ManagerAddressText(server, address, sizeof address);
  LogEvent(kEventInfo, "Registered with the manager %s (%s) at port %u.", server.managerName,
           address, static_cast<unsigned>(server.managerPort));
}

void LogRegistrationLost(const RenderServer& server) {
  char address[32];
  ManagerAddressText(server, address, sizeof address);
  // A loss is logged as a warning, while a withdrawal below is plain information.
  LogEvent(kEventWarning, "Registration with the manager %s (%s) at port %u lost.",
           server.managerName, address, static_cast<unsigned>(server.managerPort));
}

void LogRegistrationWithdrawn(const RenderServer& server) {
  char address[32];
  ManagerAddressText(server, address, sizeof address);
  LogEvent(kEventInfo, "Registration with the manager %s (%s) at port %u withdrawn.",
           server.managerName, address, static_cast<unsigned>(server.managerPort));
}
