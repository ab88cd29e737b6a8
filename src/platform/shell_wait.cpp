#include <atomic>

#include "platform/platform.h"
#include "platform/shell.h"

namespace plat {

namespace {

// How soon a running command notices a stop.
constexpr unsigned kStopPollMs = 20;

std::atomic<bool> stopped{false};

}  // namespace

void StopShellCommands() { stopped = true; }

void AllowShellCommands() { stopped = false; }

int RunShellCommand(const char* commandLine) {
  if (stopped) return -1;
  ProcessRecord record;
  if (!StartShellProcess(commandLine, record)) return -1;
  bool ended = false;
  while (ProcessStillActive(record)) {
    if (stopped) {
      KillProcess(record);
      ended = true;
      break;
    }
    SleepMs(kStopPollMs);
  }
  int code = ended ? -1 : record.exitCode;
  CloseProcess(record);
  return code;
}

}  // namespace plat
