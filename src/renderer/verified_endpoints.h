// What the supervisor has found out about the local endpoints that sent
// renderer tags: those whose sockets belong to a launch's renderer or what
// it started (for the latest launch and the one before it), each with the
// socket that was checked, and those judged not to, for the latest launch.
// So a look-up runs once per endpoint and socket, and a stranger's next
// datagram costs a scan of a small table.
// Not locked: its owner (RendererSupervisor) holds its own lock around it.
#pragma once

#include <cstdint>

#include "platform/port_owner.h"

class VerifiedEndpoints {
 public:
  static constexpr int kPerLaunch = 4;
  // Refusals kept for the latest launch; the oldest gives way.
  static constexpr int kRefusals = 32;

  // The renderer of this job was launched; the launch before keeps its
  // endpoints, the refusals go.
  void Launched(uint32_t job);
  // Ignored for a job of neither launch. socket: the identity of the socket
  // that was checked (plat::kSocketUnknown where the system does not say).
  void Verified(uint32_t job, uint32_t address, uint16_t port, uint64_t socket);
  // The job of the launch that endpoint belongs to, 0 when none; with the
  // socket it was checked with.
  uint32_t JobOf(uint32_t address, uint16_t port, uint64_t* socket = nullptr) const;
  // Another socket is there now: the endpoint is judged afresh.
  void Forget(uint32_t address, uint16_t port);

  // The owner found for an endpoint that is not the tree's.
  void Refused(uint32_t address, uint16_t port, plat::PortOwner owner);
  bool RefusalOf(uint32_t address, uint16_t port, plat::PortOwner* owner) const;

 private:
  struct Launch {
    uint32_t job = 0;
    uint32_t addresses[kPerLaunch] = {};
    uint16_t ports[kPerLaunch] = {};  // 0: free
    uint64_t sockets[kPerLaunch] = {};
    int next = 0;
  };
  struct Refusal {
    uint32_t address = 0;
    uint16_t port = 0;  // 0: free
    plat::PortOwner owner = plat::PortOwner::kOther;
  };
  Launch launches_[2];  // the latest first
  Refusal refusals_[kRefusals];
  int nextRefusal_ = 0;
};
