#include "platform/process.h"

#include <windows.h>

namespace plat {

int ProcessStillActive(ProcessRecord& record) {
  if (record.process == 0) return 0;
  DWORD code = 0;
  HANDLE handle = reinterpret_cast<HANDLE>(record.process);
  if (!GetExitCodeProcess(handle, &code)) return 0;
  return code == STILL_ACTIVE ? 1 : 0;
}

ProcessRecord CurrentProcessRecord() {
  ProcessRecord record;
  record.process = reinterpret_cast<uintptr_t>(GetCurrentProcess());
  record.processId = GetCurrentProcessId();
  return record;
}

}  // namespace plat
