// The endpoints whose sockets were found to belong to a launch's renderer or
// what it started, for the latest launch and the one before it. Once found,
// an endpoint stays its launch's: the lookup runs once per endpoint, and a
// report still counts after its sender closed the socket.
// Not locked: its owner (RendererSupervisor) holds its own lock around it.
#pragma once

#include <cstdint>

class VerifiedEndpoints {
 public:
  static constexpr int kPerLaunch = 4;

  // The renderer of this job was launched; the launch before is kept.
  void Launched(uint32_t job);
  // Ignored for a job of neither launch.
  void Verified(uint32_t job, uint32_t address, uint16_t port);
  // The job of the launch that endpoint belongs to, 0 when none.
  uint32_t JobOf(uint32_t address, uint16_t port) const;

 private:
  struct Launch {
    uint32_t job = 0;
    uint32_t addresses[kPerLaunch] = {};
    uint16_t ports[kPerLaunch] = {};  // 0: free
    int next = 0;
  };
  Launch launches_[2];  // the latest first
};
