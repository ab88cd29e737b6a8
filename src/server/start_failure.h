// Why a start failed. The numbers are the service's own exit codes: the
// Windows service reports them as its service-specific exit code, the Linux
// service exits with them (README, "Exit codes").
#pragma once

#include <cstdint>

enum class StartFailure : uint32_t {
  kNone = 0,
  kNoServer = 1,           // the server object could not be created
  kSettingsMissing = 2,    // Server.ini was missing; the defaults were written
  kCommFailed = 3,         // the communication layer could not be set up
  kManagerUnresolved = 4,  // the manager's name did not resolve
  kPortTaken = 5,          // the datagram endpoint could not be opened on the port
  kNoDatagramThread = 6,   // the datagram thread could not be started
  kFolderInUse = 7,        // another server runs from this Network folder
  kListenFailed = 8,       // the TCP listener could not be opened on the port
  kFolderNotWritable = 9,  // the Network folder (lock, log, Temp) cannot be written
};

constexpr uint32_t ExitCodeOf(StartFailure failure) {
  return static_cast<uint32_t>(failure);
}
