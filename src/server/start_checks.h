// What a start makes sure of before it changes anything: that no other
// server runs from its Network folder, and that it can write there. Both
// hosts call ClaimNetworkFolder right after the paths are known, before the
// settings, and CheckNetworkFolder once the settings are read, so that a
// folder without settings still gets its defaults (or says why it cannot).
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/log.h"
#include "server/start_failure.h"

// kFolderInUse (said) when another server, or another user's process, holds
// the folder's lock; kFolderNotWritable (said) when the lock file is one that
// others could hold or that leads elsewhere (a symbolic link, another user's
// file); otherwise kNone, and the folder is this process's until
// ReleaseNetworkFolder or its end. A lock that could not be taken for want of
// writing is left to CheckNetworkFolder to report.
StartFailure ClaimNetworkFolder();
// kFolderNotWritable (said) when the lock file, Server.log or Temp (created
// when missing) cannot be written in; otherwise kNone.
StartFailure CheckNetworkFolder();
void ReleaseNetworkFolder();

// What the console says when Server.ini was missing: that the defaults were
// written, or where they could not be and why (defaultsFailure, not empty);
// then the tail ("Server not loaded."). No line end follows.
void PrintSettingsMissing(const char* defaultsFailure, const char* tail);

// The name of the lock file in the Network folder.
extern const char kFolderLockName[];

// A failed start, said where an operator looks for it: the log, the system
// log (or event log), and in console mode the console.
void ReportStartFailure(const char* format, ...) KELVO_PRINTF(1, 2);

// Tests: where the system-log line of ReportStartFailure goes; null restores
// the system log.
using SystemLogFunction = void (*)(const char* text);
void SetSystemLogSink(SystemLogFunction sink);
