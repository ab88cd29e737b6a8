/*
 * Writes each text as one error event to the Windows event log; without a source handle it is
 * dropped.
 */
#include "platform/system_log.h"

#include <windows.h>

namespace plat {

void SystemLogError(const char* text) {
  HANDLE source = RegisterEventSourceA(nullptr, "KelvoServer");
  if (source == nullptr) return;
  const char* strings[] = {text};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

}  // namespace plat
