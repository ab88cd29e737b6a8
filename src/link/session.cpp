#include "env/log.h"
#include "server/render_server.h"

// The manager's commands are not served yet: a connection is accepted and
// closed again by the library.
void SessionThread(ConnectionInfo* info) {
  (void)info;
  LogDebug("Entering TCP Thread\n");
  LogDebug("Exiting TCP Thread\n");
}
