/*
 * Each call sets syslog's ident afresh, then logs text literally, percent signs included.
 */
#include "platform/system_log.h"

#include <syslog.h>

namespace plat {

void SystemLogError(const char* text) {
  openlog("KelvoServer", LOG_NDELAY, LOG_USER);
  syslog(LOG_ERR, "%s", text);
}

}  // namespace plat
