// The server's life cycle and the composition of its three owners: the link
// to the manager, the renderer's supervisor and the manager's sessions.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "comm/comm.h"
#include "env/metrics.h"
#include "env/settings.h"
#include "link/manager_link.h"
#include "link/session_server.h"
#include "platform/mutex.h"
#include "renderer/renderer_supervisor.h"
#include "env/stop_signal.h"
#include "server/metrics_endpoint.h"
#include "server/start_failure.h"

// What the server reaches out through; tests stand in for parts of it.
struct ServerSystem {
  RendererSystem renderer;
  // The datagram thread's, in milliseconds.
  StartDelayFunction startDelay;
  // The link's, the sessions' and the metrics endpoint's.
  ClockFunction clock;
  CommFactory createComm;
  // The manager's name, looked up again while the server runs.
  NameLookup nameLookup;
  JobStoreSystem jobStore;
  int sessionIdleMs;
  MachineDescriber describeMachine;
  // Each name lookup on the datagram thread itself (fuzzing).
  bool nameLookupOnCaller = false;
  static ServerSystem Real();
  // Real, but for the renderer's.
  static ServerSystem WithRenderer(const RendererSystem& renderer);
  LinkSystem Link() const {
    return LinkSystem{clock, nameLookup, startDelay, sessionIdleMs, nameLookupOnCaller};
  }
  SessionSystem Sessions() const {
    return SessionSystem{clock, sessionIdleMs, jobStore, describeMachine};
  }
};

class RenderServer {
 public:
  explicit RenderServer(const ServerSystem& system = ServerSystem::Real());
  explicit RenderServer(const RendererSystem& renderer)
      : RenderServer(ServerSystem::WithRenderer(renderer)) {}
  ~RenderServer();
  RenderServer(const RenderServer&) = delete;
  RenderServer& operator=(const RenderServer&) = delete;

  // Server.ini into the settings; 0 when it was missing.
  int LoadSettings();
  // Empty unless LoadSettings found no file and could not write the
  // defaults: then the file's path and the cause.
  const char* DefaultsFailure() const { return defaultsFailure_; }
  const Settings& CurrentSettings() const { return settings_; }

  int Initialise();
  // serving, when given, is called once the server listens and its
  // datagram thread runs, just before the serve loop: a service reports
  // itself running only then.
  int Run(void (*serving)() = nullptr);
  int Shutdown();
  // A console or service control event: logged, then the shutdown.
  void ShutdownOnControl(uint32_t ctrlType);
  // Why the last Initialise or Run failed; kNone after a success or a stop.
  StartFailure StartFailureCause() const { return startFailure_.load(); }

  RendererSupervisor& Renderer() { return renderer_; }

  // Tests reach the parts through these.
  Settings& TEST_Settings() { return settings_; }
  ManagerLink& TEST_Link() { return link_; }
  SessionServer& TEST_Sessions() { return sessions_; }
  const metrics::Registry& TEST_Metrics() const { return metrics_; }
  // The communication object the server uses, without Initialise (null:
  // none); the server deletes it at its shutdown. Gives the one before.
  TCPcomm* TEST_UseComm(TCPcomm* comm) { return comm_.exchange(comm); }
  TCPcomm* TEST_Comm() const { return comm_.load(); }

 private:
  int FailStart(StartFailure failure);
  bool PublishComm(TCPcomm* ready) EXCLUDES(lifeLock_);
  int StartServing(TCPcomm* served) EXCLUDES(lifeLock_);
  void ReleaseComm() EXCLUDES(lifeLock_);
  // Ends what a killed server's archive command left running, and names the
  // trees of this server's commands while they run.
  void SuperviseArchiveCommands();
  // The endpoint runs from Run to the release of the communication object.
  void StartMetrics();
  void StopMetrics();
  std::string MetricsPage();

  const ServerSystem system_;
  Settings settings_;
  char defaultsFailure_[2 * kPathMax] = "";
  std::atomic<StartFailure> startFailure_{StartFailure::kNone};
  CommSlot comm_{nullptr};

  // Shutdown may run on the control thread and the host thread at once; the
  // communication object goes exactly once, after its users are done. The
  // start's I/O runs outside the lock: a shutdown waits for it on the
  // condition variable.
  plat::Mutex lifeLock_;
  plat::CondVar lifeChanged_;
  bool stopping_ GUARDED_BY(lifeLock_) = false;
  bool starting_ GUARDED_BY(lifeLock_) = false;
  bool serving_ GUARDED_BY(lifeLock_) = false;
  bool shutdownRunning_ GUARDED_BY(lifeLock_) = false;
  // Wakes the start delay, ends a running archive command and keeps any new
  // reception or launch from starting.
  StopSignal stop_;

  // Before its users: they count into it until they are gone.
  metrics::Registry metrics_;
  ManagerLink link_;
  RendererSupervisor renderer_;
  SessionServer sessions_;
  // Last: it stops before the rest goes, and its page reads the others.
  std::unique_ptr<MetricsEndpoint> metricsEndpoint_;
};

// Reports of the communication layer, routed into the log.
void CommErrorHandler(int type, const char* text);
