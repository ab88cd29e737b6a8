/*
 * Forwards console control events to one replaceable callback, held in an atomic because Windows
 * calls the routine on a separate thread.
 */
#include "platform/console.h"

#include <windows.h>

#include <atomic>

namespace plat {

namespace {
std::atomic<ConsoleControlCallback> installed{nullptr};

BOOL WINAPI ControlRoutine(DWORD ctrlType) {
  ConsoleControlCallback handler = installed.load();
  // FALSE passes the event to the next handler.
  return handler != nullptr && handler(ctrlType) ? TRUE : FALSE;
}
}  // namespace

void InstallConsoleControlHandler(ConsoleControlCallback handler) {
  installed = handler;
  SetConsoleCtrlHandler(ControlRoutine, TRUE);
}

}  // namespace plat
