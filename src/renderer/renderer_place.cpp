#include "renderer/renderer_place.h"

#include <cstdio>

#include "env/log.h"
#include "env/paths.h"
#include "env/program.h"
#include "platform/platform.h"

int WarnUnlessRendererInstalled() {
  if (debugLaunch.load() != 0) return 1;
  char path[kPathMax];
  RendererExecutablePath(paths->homeDir, path);
  char warning[kLogTextMax + 1];
  if (!FileExists(path)) {
    std::snprintf(warning, sizeof warning,
                  "Kelvo is not installed: %s not found. No job can start until the renderer "
                  "is there, under that name.",
                  path);
  } else if (!plat::IsStartableFile(path)) {
    std::snprintf(warning, sizeof warning,
                  "Kelvo cannot be started: %s is not an executable file. No job can start "
                  "until it is.",
                  path);
  } else {
    return 1;
  }
  // Passed through %s, since a percent sign in the path would otherwise be read as a format.
  LogEvent(kEventWarning, "%s", warning);
  // From level 4 on the event's own trace lines reach the console.
  if (consoleMode.load() != 0 && debugLevel.load() <= 3) {
    std::printf("%s\n", warning);
    // Flushed so that the warning shows at once even where stdout is buffered.
    std::fflush(stdout);
  }
  return 0;
}
