// The manager's TCP sessions: who may hold one, how many at once, their
// commands, and the reception of a job up to its handover to the renderer.
#pragma once

#include <cstdint>

#include "comm/comm.h"
#include "env/metrics.h"
#include "env/settings.h"
#include "link/config_block.h"
#include "link/job_handover.h"
#include "link/job_store.h"
#include "link/manager_link.h"
#include "link/session_gate.h"
#include "renderer/renderer_supervisor.h"
#include "env/stop_signal.h"

// What sessions reach out through: the system's, or a test's.
struct SessionSystem {
  ClockFunction clock;
  // How long a session waits for its next command before it is closed.
  int idleLimitMs;
  JobStoreSystem jobStore;
  // What answers a "GSCB".
  MachineDescriber describeMachine;
  static SessionSystem Real();
};

// What a job header announces, and where the job's files go.
struct JobPlan;

class SessionServer {
 public:
  SessionServer(const Settings& settings, const CommSlot& comm, const StopSignal& stop,
                ManagerLink& link, RendererSupervisor& renderer, metrics::Registry& metrics,
                const SessionSystem& system = SessionSystem::Real());
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // One connection's session, on the library's thread for it.
  void HandleSession(ConnectionInfo* info);
  // The library's entry: info->user is the SessionServer.
  static void SessionThread(ConnectionInfo* info);

  // Tests: the row of the command table that a session's bytes pick.
  static uint16_t TEST_LookupCommand(const uint8_t* buffer, int length) {
    return LookupCommand(buffer, length);
  }

 private:
  static uint16_t LookupCommand(const uint8_t* buffer, int length);
  bool ShuttingDown() const { return stop_.Raised(); }
  void RunCommands(ConnectionInfo* info);
  // false when the session must end: the connection is out of step.
  bool CompleteHeader(ConnectionInfo* info, TCPcomm* link, uint8_t* buffer, int* count);
  bool ReceiveJob(ConnectionInfo* info, uint8_t* buffer, int count, int* carried);
  bool TakeOver(ConnectionInfo* info, const JobHeader& header, const JobPlan& plan);
  void EndAbandonedJob(const JobPlan& plan, uint32_t job, bool commandEnded);
  void RefuseAtShutdown(ConnectionInfo* info);

  const SessionSystem system_;
  const Settings& settings_;
  const CommSlot& comm_;
  const StopSignal& stop_;
  ManagerLink& link_;
  RendererSupervisor& renderer_;
  metrics::Registry& metrics_;
  JobHandover handover_;
  SessionGate sessionGate_{kMaxSessions};
};
