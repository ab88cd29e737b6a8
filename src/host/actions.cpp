/*
 * Fills the action table with the real procedures; checkSettings keeps its default initialiser.
 */
#include "host/command_line.h"
#include "host/install.h"
#include "host/service.h"
#include "host/console.h"

HostActions DefaultHostActions() {
  return HostActions{RunConsole, InstallOption, RemoveService,
                     RunServiceDispatcher};
}
