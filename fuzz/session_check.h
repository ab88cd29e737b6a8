// One manager session's byte stream through the real session code, with the
// files in a scratch directory and an archive command that reports what it
// was given, checked against the job model. The transport that carries the
// stream is the target's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "comm/comm.h"
#include "job_model.h"

namespace fuzz {

class SessionTransport {
 public:
  virtual ~SessionTransport() = default;
  // The clock of the server and the timers.
  virtual ClockFunction Clock() const = 0;
  // The communication object that carries chunks to the server, its socket
  // in info; the server deletes the object.
  virtual TCPcomm* Open(const Chunks& chunks, ConnectionInfo& info) = 0;
  // The session is over: the bytes of the server's answers.
  virtual size_t End() = 0;
  // The server is gone.
  virtual void Close() {}
};

// logFile: the server writes its log, as it does outside.
void SetUpSessions(bool logFile);
void RunSession(const uint8_t* data, size_t size, SessionTransport& transport);

}  // namespace fuzz
