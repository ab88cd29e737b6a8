// Processes started by the server: the renderer and the archive command.
#pragma once

#include <cstdint>

namespace plat {

// What the server keeps of a started process. All zero when there is none.
struct ProcessRecord {
  uintptr_t process = 0;  // process handle; the process id on Linux
  uintptr_t thread = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  int exited = 0;  // Linux: reaped, so its id may already be reused
  int exitCode = 0;
};

// 1 while the process runs (its exit code reads STILL_ACTIVE).
int ProcessStillActive(ProcessRecord& record);

// A record of the calling process itself (tests).
ProcessRecord CurrentProcessRecord();

}  // namespace plat
