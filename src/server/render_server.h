// The server's life cycle, its link to the manager (registration and
// keep-alive), the datagram loop and the manager's sessions. The renderer's
// side is the supervisor's, reached through Renderer().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "comm/comm.h"
#include "env/paths.h"
#include "link/job_handover.h"
#include "link/log_throttle.h"
#include "link/name_refresh.h"
#include "link/packet.h"
#include "link/session_gate.h"
#include "platform/mutex.h"
#include "renderer/renderer_supervisor.h"
#include "renderer/stop_signal.h"
#include "server/metrics_endpoint.h"
#include "server/start_failure.h"

// Kept in managerTimer.state.
enum RegistrationState : uint16_t {
  kUnregistered = 0,
  kRegistering = 1,
  kNotResponding = 2,
  kRegistered = 3,
  kRegisterFailed = 4,
  kWithdrawn = 5,
};

// Kept in pingTimer.state.
enum KeepAliveState : uint16_t {
  kWatching = 0,
  kPinging = 1,
  kKeepAliveOff = 2,
  kInSession = 3,
};

// What a job header announces, and where the job's files go.
struct JobPlan;

// The default manager host: a manager on the same machine works unconfigured.
extern const char kDefaultManagerName[];
constexpr int kSettingsVersion = 110;

class RenderServer {
 public:
  explicit RenderServer(const RendererSystem& system = RendererSystem::Real());
  ~RenderServer();
  RenderServer(const RenderServer&) = delete;
  RenderServer& operator=(const RenderServer&) = delete;

  // Settings file.
  int LoadSettings();
  // 1 when every key was written; at the first failure 0, its cause left
  // where LastErrorCode finds it.
  int SaveSettings();
  // Empty unless LoadSettings found no file and could not write the
  // defaults: then the file's path and the cause.
  const char* DefaultsFailure() const { return defaultsFailure_; }

  // Lifecycle.
  int Initialise();
  // serving, when given, is called once the server listens and its
  // datagram thread runs, just before the serve loop: a service reports
  // itself running only then.
  int Run(void (*serving)() = nullptr);
  int Shutdown();
  void Cancel(uint32_t ctrlType);
  // Why the last Initialise or Run failed; kNone after a success or a stop.
  StartFailure StartFailureCause() const { return startFailure_.load(); }
  // true once Shutdown has begun: no reception or launch starts from then on.
  bool ShuttingDown() const;

  // Packets to the manager.
  int SendToManager(uint16_t tagIndex, const void* payload, uint16_t length, int32_t value)
      EXCLUDES(linkLock);
  int SendPing();
  int SendAck(int32_t code);
  int SendRegister();
  int SendUnregister();

  // Datagram thread.
  void DatagramLoop();

  // Registration and keep-alive.
  void RunRegistration();
  void RunKeepAlive();
  void Recycle(float seconds);
  // Manager traffic: the keep-alive watches the silence from now on.
  void ManagerHeardFrom();
  // The answer of a lookup of the manager's name, once there is one; called
  // by the datagram loop, which never waits for it.
  void TakeManagerLookup();

  // Manager sessions.
  void HandleSession(ConnectionInfo* info);
  uint16_t LookupCommand(const uint8_t* buffer, int length);

  // Tests: a manager session's EXIT, as it confirms the registration.
  void TEST_ConfirmRegistration();

  // Everything about the renderer.
  RendererSupervisor& Renderer() { return renderer_; }

  std::atomic<TCPcomm*> comm{nullptr};
  char managerName[kPathMax];
  // Where manager packets go and whose sessions and datagrams count; looked
  // up at the start and again when registration starts over. 0: unresolved.
  std::atomic<uint32_t> managerAddress{0};
  char archiveCommand[kPathMax];
  char archiveOptions[kPathMax];
  uint16_t port = 1700;
  uint16_t managerPort = 1708;
  // ackTimeout and ackRetries serve registration and the sessions too.
  RendererLimits limits;
  std::atomic<int32_t> managerGoingDown{0};
  // Where manager packets go, and the endpoint every datagram arrives on.
  ConnectionInfo managerLink GUARDED_BY(linkLock);
  Timer managerTimer;
  Timer pingTimer;
  // Guards managerLink and outPacket_ between the datagram thread and the
  // other threads that send; held for a send, never while waiting to receive.
  plat::Mutex linkLock;

 private:
  class Peers;
  int TrySend(ConnectionInfo& link, const Packet& packet) REQUIRES(linkLock);
  int ToRenderer(const ConnectionInfo& renderer, uint16_t tagIndex, const void* payload,
                 uint16_t length, int32_t value) EXCLUDES(linkLock);
  void AimLinkAtManager() REQUIRES(linkLock);
  void Withdraw();
  bool LinkOpen() EXCLUDES(linkLock);
  void ReceivePackets(TCPcomm* link, float wait) EXCLUDES(linkLock);
  const char* Dispatch(uint16_t code, const Packet& packet, const ConnectionInfo& sender);
  void HandlePacket(uint16_t code, const Packet& packet);
  void StartManagerTimer(float seconds) REQUIRES(registrationLock_);
  // A new registration round follows the manager's name to where it is now.
  void RefreshManagerAddress();
  NameRefresh managerLookup_;
  // Until a lookup succeeds again, a failed one is not told again.
  std::atomic<bool> lookupComplained_{false};
  // The registration's and the keep-alive's state machine: each step is
  // decided under registrationLock_, which every writer takes; the send
  // that follows runs after it, and a REGS that did not go out is applied
  // only where the epoch shows no change since.
  struct RegistrationStep {
    bool send = false;
    bool refreshBefore = false;
    bool refreshAfter = false;
    bool notResponding = false;
    bool warnOfFailure = false;
    uint32_t epoch = 0;
  };
  void ResetRegisterRetries() REQUIRES(registrationLock_);
  void ChangeRegistration(uint16_t state) REQUIRES(registrationLock_);
  RegistrationStep PlanRegister(uint16_t sentState, float sentPeriod)
      REQUIRES(registrationLock_);
  RegistrationStep StepRegistration() REQUIRES(registrationLock_);
  RegistrationStep StepRegistering() REQUIRES(registrationLock_);
  bool PlanWithdrawal(bool* wasRegistered) EXCLUDES(registrationLock_);
  void SetKeepAlive(uint16_t state) EXCLUDES(registrationLock_);
  void ConfirmRegistration(const ConnectionInfo* info) EXCLUDES(registrationLock_);
  bool StartDatagramThread() REQUIRES(lifeLock_);
  void StopDatagramThread();
  void ReleaseComm() EXCLUDES(lifeLock_, linkLock);

  // Shutdown may run on the control thread and the host thread at once; the
  // communication object goes exactly once, after its users are done.
  plat::Mutex lifeLock_;
  plat::CondVar lifeChanged_;
  bool stopping_ GUARDED_BY(lifeLock_) = false;
  bool serving_ GUARDED_BY(lifeLock_) = false;
  bool shutdownRunning_ GUARDED_BY(lifeLock_) = false;
  std::thread udpThread_;
  // Set by the stop: the datagram loop hears out what has arrived, then ends.
  std::atomic<bool> drainDatagrams_{false};
  Packet outPacket_ GUARDED_BY(linkLock);
  // Every change of managerTimer's and pingTimer's state is made under it
  // (their fields are atomics, for the readers).
  plat::Mutex registrationLock_;
  uint32_t registrationEpoch_ GUARDED_BY(registrationLock_) = 0;

  int FailStart(StartFailure failure);
  void NoteDefaultsFailure(const char* file);
  char defaultsFailure_[2 * kPathMax] = "";
  bool PublishComm(TCPcomm* ready) EXCLUDES(lifeLock_);
  std::atomic<StartFailure> startFailure_{StartFailure::kNone};

  // What a peer can provoke at will is reported through these throttles.
  void RefuseStranger(const ConnectionInfo* info);
  void WarnOfCrowd(const char* hostName);
  void ReportUnknownCommand(const char* hostName);
  void ReportDroppedPacket(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
                           const char* reason);
  void ReportDroppedDatagram(const ConnectionInfo& sender, int count);
  void LogPacket(const Packet& packet, const ConnectionInfo& sender);
  // The counts held back, once due; final at shutdown: all of them.
  void FlushPeerReports(bool final);
  LogThrottle strangerConnections_{"Connection attempt from unknown manager",
                                   LogThrottle::kWarnings};
  LogThrottle crowdWarnings_{"Too many sessions at once", LogThrottle::kWarnings};
  LogThrottle unknownCommands_{"Unknown TCP giberish", LogThrottle::kTraceLines};
  LogThrottle droppedPackets_{"Packet dropped", LogThrottle::kTraceLines};
  LogThrottle impostorWarnings_{"Kelvo report dropped", LogThrottle::kWarnings};
  void RunCommands(ConnectionInfo* info);
  int CompleteHeader(ConnectionInfo* info, TCPcomm* link, uint8_t* buffer, int* count);
  // 0 when the session must end: the connection is out of step.
  int ReceiveJob(ConnectionInfo* info, uint8_t* buffer, int count, int* carried);
  int TakeOver(ConnectionInfo* info, const JobHeader& header, const JobPlan& plan);
  void EndAbandonedJob(const JobPlan& plan, uint32_t job, bool commandEnded);
  void RefuseAtShutdown(ConnectionInfo* info);
  JobHandover handover_;
  SessionGate sessionGate_{kMaxSessions};
  SessionHold sessionHold_;

  // Ends what a killed server's archive command left running, and names the
  // trees of this server's commands while they run.
  void SuperviseArchiveCommands();
  StopSignal stop_;


 public:
  MetricsSettings metricsSettings;

 private:
  // The endpoint runs from Run to the release of the communication object;
  // its page reads atomics only. Last, so that it stops before the rest goes.
  void StartMetrics();
  void StopMetrics();
  std::string MetricsPage();

  // The supervisor's sends reach the members above.
  std::unique_ptr<Peers> peers_;
  RendererSupervisor renderer_;
  // Last: it stops before the rest goes, and its page reads the supervisor.
  std::unique_ptr<MetricsEndpoint> metricsEndpoint_;
};

// The datagram thread's start delay in milliseconds; tests replace it.
using StartDelayFunction = int (*)();
void SetStartDelay(StartDelayFunction delay);

// The datagram thread's entry; link is managerLink, whose user is the server.
void DatagramThread(ConnectionInfo* link);
// Reports of the communication layer, routed into the log.
void CommErrorHandler(int type, const char* text);
// A connection's session; the manager sessions arrive with a later change.
void SessionThread(ConnectionInfo* info);
