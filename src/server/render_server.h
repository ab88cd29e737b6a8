// The one object that holds a render server's run-time state; every
// operation of the manager link and the renderer control is a member.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "comm/comm.h"
#include "env/paths.h"
#include "link/job_handover.h"
#include "link/log_throttle.h"
#include "link/owed_frame.h"
#include "link/own_addresses.h"
#include "link/packet.h"
#include "link/session_gate.h"
#include "platform/process.h"
#include "renderer/cancel_watch.h"
#include "renderer/loading_watch.h"
#include "renderer/renderer_jobs.h"
#include "renderer/stop_signal.h"
#include "server/metrics_endpoint.h"
#include "server/start_failure.h"

// Kept in rendererTimer.state.
enum RendererState : uint16_t {
  kRendererIdle = 0,
  kRendererLoading = 1,
  kRendererReady = 2,
  kRendererRendering = 3,
  kRendererCompleteSent = 4,
  kRendererErrorSent = 5,
  kRendererUserSession = 7,
};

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

constexpr int kJobHeaderSize = 444;
struct JobHeader {
  uint8_t bytes[kJobHeaderSize];
};

// What a job header announces, and where the job's files go.
struct JobPlan;

// The default manager host: a manager on the same machine works unconfigured.
extern const char kDefaultManagerName[];
constexpr int kSettingsVersion = 110;

// The two renderer results kept for resending; the datagram thread's only.
extern FrameResult lastCompleteResult;
extern FrameResult lastErrorResult;

class RenderServer {
 public:
  RenderServer();
  ~RenderServer();
  RenderServer(const RenderServer&) = delete;
  RenderServer& operator=(const RenderServer&) = delete;

  // Settings file.
  int LoadSettings();
  void SaveSettings();

  // Lifecycle.
  int Initialise();
  int Run();
  int Shutdown();
  void Cancel(uint32_t ctrlType);
  // Why the last Initialise or Run failed; kNone after a success or a stop.
  StartFailure StartFailureCause() const { return startFailure_.load(); }

  // Packets.
  int SendToManager(uint16_t tagIndex, const void* payload, uint16_t length,
                    int32_t value);
  int SendToRenderer(uint16_t tagIndex, const void* payload, uint16_t length,
                     int32_t value);
  uint16_t DecodePacket();
  int SendPing();
  int SendAck(int32_t code);
  int SendRegister();
  int SendUnregister();
  void SendFrameComplete(const Packet* packet);
  void SendFrameError(const Packet* packet);

  // Datagram thread.
  void DatagramLoop();

  // Registration and keep-alive.
  void AimHostNameAtManager();
  void RunRegistration();
  void RunKeepAlive();
  void Recycle(float seconds);
  void AimLinkAtManager();
  // Manager traffic: the keep-alive watches the silence from now on.
  void ManagerHeardFrom();

  // Manager sessions.
  // The job file's path and the job header of the job on hand, for any
  // thread: a job replaces them under `lock` once it is stored whole.
  void CopyJobFilePath(char* out);
  void CopyJobHeader(JobHeader& out);
  void HandleSession(ConnectionInfo* info);
  uint16_t LookupCommand(const uint8_t* buffer, int length);

  // Renderer process.
  int LaunchRenderer();
  void WaitRendererDown();
  void ApplyPriority();
  int RendererAlive();
  // job names the renderer that the caller observed (CurrentJob() before it
  // looked); a reset about the renderer of an earlier job only ends that one.
  void ResetRenderer(uint32_t job = RendererJobs::kCurrent);
  int CancelRenderer();
  void DeleteJobFiles();

  // Renderer supervision.
  // true once Shutdown has begun: no reception or launch starts from then on.
  bool ShuttingDown() const;
  // A received job replaces the one on hand (the renderer state becomes
  // Loading).
  void NoteNewJob();
  uint32_t CurrentJob() const;

  // Frames and watchdog.
  int AcceptAssignment(int32_t frame);
  int AssignFrame();
  void WatchRenderer();
  // A new job: no frame assigned, handed over or owed.
  void BeginJobFrames();

  std::atomic<TCPcomm*> comm{nullptr};
  char managerName[kPathMax];
  uint32_t managerAddress = 0;
  char archiveCommand[kPathMax];
  char archiveOptions[kPathMax];
  char jobFilePath[kPathMax];
  uint16_t port = 1700;
  uint16_t managerPort = 1708;
  int32_t ackRetries = 6;
  float ackTimeout = 20.0f;
  std::atomic<int32_t> jobCancelled{0};
  std::atomic<int32_t> managerGoingDown{0};
  uint32_t renderTimeout = 14400;
  uint32_t loadTimeout = 300;
  std::atomic<uint32_t> frameStartTick{0};
  plat::ProcessRecord rendererProcess;
  Timer rendererTimer;
  ConnectionInfo rendererLink;
  // Atomic: a new job clears them on its session's thread.
  std::atomic<int32_t> currentFrame{-1};
  std::atomic<int32_t> assignedFrame{-2};
  JobHeader jobHeader;
  std::atomic<uint32_t> priorityWithUser{0};
  std::atomic<uint32_t> priorityWithoutUser{0};
  ConnectionInfo managerLink;
  std::thread udpThread;
  Packet outPacket;
  Packet inPacket;
  Timer managerTimer;
  Timer pingTimer;
  // The server's critical section: job reception, a session's EXIT, KVUP,
  // the renderer reset and the wait before a launch.
  std::recursive_mutex lock;

  // Guards managerLink, rendererLink and outPacket between the datagram
  // thread and the other threads that send. Held only briefly: nothing that
  // takes `lock` runs under it.
  std::recursive_mutex linkLock;
  // Guards rendererProcess; a leaf lock, nothing else is taken under it.
  std::mutex processLock;

 private:
  int TrySend(ConnectionInfo& link, const Packet& packet);
  bool LinkOpen();
  void ReceivePackets(TCPcomm* link);
  void HandlePacket(uint16_t code, const ConnectionInfo& sender);
  const char* Refusal(uint16_t code, const ConnectionInfo& sender);
  static const char kAnnouncedElsewhere[];
  bool AnnouncedElsewhere(const ConnectionInfo& sender);
  // Sent from where Kelvo of the job before announced itself.
  bool FromRetiredRenderer(const ConnectionInfo& sender) const;
  bool ResultExpectedFrom(const ConnectionInfo& sender);
  void ReportOwedFrame();
  void ReportLostFrame(int32_t frame);
  void OnAcknowledgement(int32_t ack);
  void CancelUnlessLoading();
  void OnPriority();
  void OnRendererUpForUser();
  void OnRendererDown();
  // What the manager hears of the job's renderer gone down: a failed start
  // while it was loading, else that the node is idle.
  void ReportRendererGone();
  void OnRendererReady(const ConnectionInfo& sender);
  void OnRendererResult(uint16_t waitState);
  void StartManagerTimer(float seconds);
  void ResetRegisterRetries();
  bool TryRegister(uint16_t sentState, float sentPeriod);
  void StepRegistering();
  bool StartDatagramThread();
  void StopDatagramThread();
  void ReleaseComm();

  // Shutdown may run on the control thread and the host thread at once; the
  // communication object goes exactly once, after its users are done.
  std::mutex lifeLock_;
  std::condition_variable lifeChanged_;
  bool stopping_ = false;
  bool serving_ = false;
  bool shutdownRunning_ = false;

 private:
  int FailStart(StartFailure failure);
  bool PublishComm(TCPcomm* ready);
  std::atomic<StartFailure> startFailure_{StartFailure::kNone};

  // What a peer can provoke at will is reported through these throttles.
  void RefuseStranger(const ConnectionInfo* info);
  void WarnOfCrowd(const char* hostName);
  void ReportUnknownCommand(const char* hostName);
  bool TracedOneByOne(uint16_t code, const ConnectionInfo& sender) const;
  void ReportDroppedPacket(uint16_t code, const ConnectionInfo& sender, const char* reason);
  void ReportDroppedDatagram(const ConnectionInfo& sender, int count);
  void LogPacket(const ConnectionInfo& sender);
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
  // Makes the stored job the one on hand (its number in job); 0 once the
  // shutdown has begun: the job is not taken.
  int AdoptJob(const JobHeader& header, const char* jobPath, uint32_t* job);
  void EndAbandonedJob(const JobPlan& plan, uint32_t job, bool commandEnded);
  void RefuseAtShutdown(ConnectionInfo* info);
  JobHandover handover_;
  SessionGate sessionGate_{kMaxSessions};

  void AdoptRenderer(const plat::ProcessRecord& started);
  void EndRendererAtShutdown(bool cancelSent);
  void ReleaseRendererProcess(bool kill);
  // Ends the renderer while it is the one launched for this job.
  void KillRendererOf(uint32_t job);
  void WatchLoadingRenderer(uint32_t job);
  // True when the renderer of this job had its time to go down after a
  // cancel and was dealt with.
  bool EndRendererPastItsCancel(uint32_t job);
  uint32_t CancelGraceMs() const;
  CancelWatch cancelWatch_;
  // A job whose renderer could not be started is over: the manager hears it
  // as it would of a renderer that failed at its start.
  void EndUnlaunchedJob(uint32_t job);
  // The renderer of this job is gone or was ended: the manager hears of it
  // unless a newer job has taken its place, and the node is reset.
  void RetireRenderer(uint32_t job);
  LoadingWatch loadingWatch_;
  void EndLeftoverRenderer();
  // Ends what a killed server's archive command left running, and names the
  // trees of this server's commands while they run.
  void SuperviseArchiveCommands();
  RendererJobs jobs_;
  StopSignal stop_;
  std::atomic<bool> priorityRefusalLogged_{false};
  // Guards jobFilePath and jobHeader, only for a copy; a leaf lock.
  std::mutex jobRecordLock_;

  // Renderer tags count only from these, read when the datagram loop starts.
  OwnAddresses ownAddresses_;
  OwedFrame owedFrame_;

 public:
  MetricsSettings metricsSettings;

 private:
  // The endpoint runs from Run to the release of the communication object;
  // its page reads atomics only. Last, so that it stops before the rest goes.
  void StartMetrics();
  void StopMetrics();
  std::string MetricsPage();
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
