// A home directory with the stand-in renderer in it as kelvo.exe, and a
// datagram socket in the server's place that the renderers started from it
// report to (through KELVO_SERVER_PORT).
#pragma once

#include <string>

#include "comm/packet.h"
#include "platform/process.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

struct Received {
  std::string tag;  // empty when nothing came in time
  Packet packet;
  uint16_t fromPort;
};

class StandInHome {
 public:
  StandInHome();
  ~StandInHome();
  StandInHome(const StandInHome&) = delete;
  StandInHome& operator=(const StandInHome&) = delete;

  // Writes a job file (directories included) below the home and gives its
  // path.
  std::string Job(const std::string& relativePath, const std::string& script);
  // How the server starts the renderer on a job.
  std::string CommandLine(const std::string& jobPath) const;
  // Starts a renderer on a new job file with this script, as the server
  // would; the record is empty when it did not start.
  plat::ProcessRecord Start(const std::string& script);

  // The next datagram, waiting at most a generous while; the renderer's
  // endpoint is noted for Send.
  Received Receive();
  bool Send(const char* tag, const void* payload = nullptr, uint16_t length = 0);

  TempDir dir;
  ScopedPaths scoped;
  int32_t socket;
  uint16_t port;
  uint16_t rendererPort = 0;

 private:
  int jobs_ = 0;
};

// Ends a renderer that a test started and releases its record.
void EndProcess(plat::ProcessRecord& record);
// Waits until the process has ended; false when it still runs after a
// generous while.
bool AwaitExit(plat::ProcessRecord& record);
// The process id that a renderer's child wrote to this file, 0 when none came
// within a generous while.
uint32_t WrittenProcessId(const std::string& pidFile);
