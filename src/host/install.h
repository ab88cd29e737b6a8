#pragma once

// The install option: makes sure the settings file exists, then installs the
// service. The process's exit code.
int InstallOption();
