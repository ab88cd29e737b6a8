#include "platform/process.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

int ProcessStillActive(ProcessRecord& record) {
  if (record.process == 0 || record.exited) return 0;
  pid_t pid = static_cast<pid_t>(record.process);
  int status = 0;
  pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (reaped == 0) return 1;
  if (reaped == pid) {
    record.exited = 1;
    record.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
  }
  // Not our child: it runs while it exists.
  if (errno == ECHILD && kill(pid, 0) == 0) return 1;
  record.exited = 1;
  return 0;
}

ProcessRecord CurrentProcessRecord() {
  ProcessRecord record;
  record.process = static_cast<uintptr_t>(getpid());
  record.processId = static_cast<uint32_t>(getpid());
  return record;
}

}  // namespace plat
