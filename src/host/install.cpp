#include "host/install.h"

#include "host/service.h"

int InstallOption() { return InstallService(); }
