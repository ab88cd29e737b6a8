// The one owner of everything about the renderer: its state, the frames
// assigned, handed over and owed, the job it belongs to, the cancel and
// loading watches, its endpoint and the job on hand. Its inputs are events
// that carry their data (a datagram's sender among them). One mutex guards
// the state; each event takes it once, and what the manager or the renderer
// must hear, the kills, waits and file removals run after it is released,
// which Clang's analysis checks (Outside).
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/comm.h"
#include "comm/packet.h"
#include "comm/packet_verdict.h"
#include "env/paths.h"
#include "env/metrics.h"
#include "env/settings.h"
#include "platform/mutex.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "renderer/cancel_watch.h"
#include "renderer/loading_watch.h"
#include "renderer/owed_frame.h"
#include "renderer/own_addresses.h"
#include "renderer/renderer_effects.h"
#include "renderer/renderer_jobs.h"
#include "renderer/renderer_process.h"
#include "renderer/verified_endpoints.h"

enum RendererState : uint16_t {
  kRendererIdle = 0,
  kRendererLoading = 1,
  kRendererReady = 2,
  kRendererRendering = 3,
  kRendererCompleteSent = 4,
  kRendererErrorSent = 5,
  kRendererUserSession = 7,
};

constexpr int kJobHeaderSize = 444;
struct JobHeader {
  uint8_t bytes[kJobHeaderSize];
};

// What the supervisor asks of the system; tests stand in for a slow or
// unusual one.
struct RendererSystem {
  uint32_t (*now)();                    // milliseconds
  void (*sleep)(unsigned milliseconds);  // the waits for a renderer to end
  int (*start)(const char* commandLine, const char* workingDir, plat::ProcessRecord& record);
  int (*userName)(char* out, unsigned size);  // 1 when there is one
  int (*setPriority)(const plat::ProcessRecord& record, bool idle);  // 1 when allowed
  // Who holds the local socket a datagram came from (plat::UdpPortOwner).
  plat::PortOwner (*portOwner)(uint32_t address, uint16_t port, const plat::ProcessRecord& tree);
  // The socket there now (plat::UdpSocketAt); unknown unless given.
  uint64_t (*socketAt)(uint32_t address, uint16_t port) = SocketUnknown;
  static uint64_t SocketUnknown(uint32_t address, uint16_t port);
  // What the renderer's tree uses (plat::ProcessTreeUsage); unknown unless
  // given.
  plat::TreeUsage (*usage)(const plat::ProcessRecord& record) = NoUsage;
  static plat::TreeUsage NoUsage(const plat::ProcessRecord& record);
  // The comm layer's clock and the platform's functions.
  static RendererSystem Real();
};

// Where the supervisor's packets go: the manager's side (through the
// server's link) and the renderer's endpoint. Each send gives 1 when it went
// out whole.
class RendererPeers {
 public:
  virtual ~RendererPeers() = default;
  virtual int ToManager(uint16_t tagIndex, const void* payload, uint16_t length,
                        int32_t value) = 0;
  virtual int ToRenderer(const ConnectionInfo& renderer, uint16_t tagIndex, const void* payload,
                         uint16_t length, int32_t value) = 0;
  // A renderer tag held while its launch started was refused when judged:
  // it is reported as the datagram loop reports the ones it refuses.
  virtual void Dropped(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
                       PacketVerdict reason) {
    (void)code, (void)packet, (void)sender, (void)reason;
  }
  // A user's session takes the node out of the farm (UNRG).
  virtual void Withdraw() = 0;
  // Registration starts over after seconds; the renderer is cancelled.
  virtual void Recycle(float seconds) = 0;
  // The manager said it goes down (DOWN) and has not come back since.
  virtual bool ManagerGoingDown() = 0;
};

// What a reader (the console, metrics, tests) may see at any moment.
struct RendererSnapshot {
  uint16_t state;
  uint32_t job;
  int32_t frame;     // handed over, or -1
  int32_t assigned;  // last assigned by the manager, or -2
  bool cancelled;
  uint32_t frameStartTick;
  uint32_t processId;  // 0: no renderer process
  uint32_t rendererAddress;
  uint16_t rendererPort;  // 0: no renderer has announced itself
};

class RendererSupervisor {
 public:
  RendererSupervisor(RendererPeers& peers, const RendererLimits& limits,
                     metrics::Registry& metrics,
                     const RendererSystem& system = RendererSystem::Real());
  RendererSupervisor(const RendererSupervisor&) = delete;
  RendererSupervisor& operator=(const RendererSupervisor&) = delete;

  // Each event takes the lock once, decides and applies its whole change
  // there, and runs what it leaves (RendererEffects) once the lock is free.

  // A stored job becomes the one on hand (its number in job); 0 once the
  // stop has begun: the job is not taken. With an archive command the
  // loading time-out counts from here, else from the renderer's launch.
  int AdoptJob(const JobHeader& header, const char* jobPath, uint32_t* job,
               bool archived = false) REQUIRES(!mu_);
  // The loading time-out of this job, counted from its arrival, has passed
  // while it is still loading (its archive command still runs).
  bool LoadingOverdue(uint32_t job) REQUIRES(!mu_);
  // Starts the renderer on the job on hand, after the last one has gone
  // down; 1 when it runs.
  int Launch() REQUIRES(!mu_);
  // A job whose renderer could not be started is over: the manager hears
  // it as of a renderer that failed at its start.
  void EndUnlaunchedJob(uint32_t job) REQUIRES(!mu_);
  // An archive job that was called off before its renderer: its files go,
  // the node is idle and the manager hears so.
  void AbandonJob(uint32_t job) REQUIRES(!mu_);

  // The addresses of this machine, read again.
  void LoadOwnAddresses() REQUIRES(!mu_);
  // A renderer tag (KVRD, KVDN, KVUP, KVFR, KVER) with the endpoint it came
  // from: judged (the one place that decides who speaks for the renderer)
  // and, when it counts, applied to the job it was judged for.
  PacketVerdict OnRendererPacket(uint16_t code, const Packet& packet, const ConnectionInfo& sender)
      REQUIRES(!mu_);
  // The manager's: a frame (1 when it counts as taken: AckFrame), a cancel
  // or end of the job, an acknowledgement, the priority words.
  int Assign(int32_t frame) REQUIRES(!mu_);
  void OnCalledOff(bool endOfJob) REQUIRES(!mu_);
  void OnAcknowledged(int32_t ack) REQUIRES(!mu_);
  void OnPriority(uint32_t withUser, uint32_t withoutUser) REQUIRES(!mu_);

  // One pass of the watchdog: resends, time-outs, a renderer gone.
  void Watch() REQUIRES(!mu_);
  // Tells the renderer to cancel and removes the job's files; 1 when the
  // cancel went out.
  int CancelAndRemoveJobFiles() REQUIRES(!mu_);
  // The node goes back to idle; a reset about the renderer of an earlier job
  // (job names the renderer the caller observed) only ends that one.
  void Reset(uint32_t job = RendererJobs::kCurrent) REQUIRES(!mu_);

  // The stop begins: no job is adopted and no renderer launched from now on.
  void Stop() REQUIRES(!mu_);
  // At the stop: the renderer is cancelled, given its grace, then ended.
  void EndAtShutdown() REQUIRES(!mu_);
  // Ends what a killed server's renderer left running.
  void EndLeftoverRenderer();
  // A job's number as the log and the metrics count it, from 1.
  static uint32_t ShownJob(uint32_t job);
  // Renderer tags held while a launch was starting, judged now.
  void JudgeHeld() REQUIRES(!mu_);

  // The snapshot published by the last transition; takes no lock of the
  // supervisor's state, so a reader never waits behind an event.
  RendererSnapshot Observe() const EXCLUDES(snapshotMu_);
  bool Alive() REQUIRES(!mu_);
  void CopyJob(JobHeader* header, char* jobPath) const REQUIRES(!mu_);

  // Tests of the state machine alone: a renderer tag applied as if it had
  // been judged to count (KVDN: for the job of its sender; the others: for
  // the job on hand).
  void TEST_Apply(uint16_t code, const ConnectionInfo& sender, const Packet& packet = Packet{})
      REQUIRES(!mu_);

#ifdef KELVO_TSA_PROBE
  // Built only by the thread-safety probe, which must refuse it.
  void ProbeSendUnderLock() REQUIRES(!mu_);
#endif

 private:
  // The lock of one transition; the snapshot is published as it ends.
  class SCOPED_CAPABILITY Section {
   public:
    explicit Section(const RendererSupervisor& owner) ACQUIRE(owner.mu_);
    ~Section() RELEASE();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    const RendererSupervisor& owner_;
  };
  // Where the supervisor reaches out (peers, processes, files): entered only
  // with mu_ free, which the analysis checks.
  class SCOPED_CAPABILITY Outside {
   public:
    explicit Outside(RendererSupervisor& owner) ACQUIRE(owner.outside_) REQUIRES(!owner.mu_);
    ~Outside() RELEASE();
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

   private:
    RendererSupervisor& owner_;
  };
  using Probe = RendererProcess::Probe;

  void Publish() const REQUIRES(mu_) EXCLUDES(snapshotMu_);
  void Run(RendererEffects& effects) REQUIRES(!mu_);
  void SendsFailed(const RendererEffects::TrackedCancel* cancel,
                   const RendererEffects::TrackedOrder* order) REQUIRES(!mu_);
  void RunItem(RendererEffects& effects, RendererEffect& item) REQUIRES(outside_);
  void WaitDown(uint32_t generation) REQUIRES(outside_);
  void ApplyPriority(const RendererEffect& item) REQUIRES(outside_);
  // measure: what the renderer's tree uses is taken too.
  Probe ProbeProcess(bool measure = false) REQUIRES(!mu_);
  // A job's story in the log, and the cost of its frames.
  static void LogNotStarted(uint32_t job, const char* reason);
  void NoteUsage(const plat::TreeUsage& usage) REQUIRES(mu_);
  void StartFrameCost() REQUIRES(mu_);
  void LogFrameEnd(int32_t frame, const char* result, const char* text, RendererEffects& fx)
      REQUIRES(mu_);
  void LogResult(const Packet& packet, bool complete, RendererEffects& fx) REQUIRES(mu_);
  void LogJobEnd(RendererEffects& fx) REQUIRES(mu_);
  bool AliveNow(const Probe& probe) const REQUIRES(mu_);

  // The renderer's datagrams, judged.
  struct Identity {
    plat::PortOwner owner;
    uint32_t job;  // the launch the sender belongs to, 0 when none
  };
  struct Verdict {
    PacketVerdict refusal;
    uint32_t job;  // the job it counts for
  };
  // What the first look at a renderer tag leaves to find out outside.
  struct Pending {
    enum Need : uint8_t { kNothing, kSocket, kLookup } need = kNothing;
    uint64_t socket = plat::kSocketUnknown;  // kSocket: the one it was checked with
    bool mayLookUp = false;                  // a look-up of this second was taken
  };
  struct Facts {
    bool looked = false;
    plat::PortOwner owner = plat::PortOwner::kUnknown;
    uint32_t generation = 0;
    uint64_t socket = plat::kSocketUnknown;
    uint32_t tookMs = 0;  // what the look-up took
  };
  struct Held {
    uint16_t code;
    Packet packet;
    ConnectionInfo sender;
  };
  static constexpr int kHeldMax = 8;
  PacketVerdict Receive(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
                        bool mayHold) REQUIRES(!mu_);
  Pending FirstLook(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
                    const Probe& probe, bool managerDown, bool mayHold, RendererEffects& fx,
                    PacketVerdict* refusal) REQUIRES(mu_);
  Facts FindOut(const ConnectionInfo& sender, const Pending& pending) REQUIRES(!mu_);
  PacketVerdict SecondLook(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
                           const Pending& pending, const Facts& facts, const Probe& probe,
                           bool managerDown, RendererEffects& fx) REQUIRES(mu_);
  PacketVerdict JudgeAndApply(uint16_t code, const ConnectionInfo& sender, const Identity& who,
                              const Probe& probe, bool managerDown, RendererEffects& fx)
      REQUIRES(mu_);
  bool Hold(uint16_t code, const Packet& packet, const ConnectionInfo& sender) REQUIRES(mu_);
  bool TakeLookup() REQUIRES(mu_);
  void ChargeLookup(uint32_t tookMs) REQUIRES(mu_);
  void Forget(const ConnectionInfo& sender) REQUIRES(mu_);
  bool LaunchRuns(uint32_t job, const Probe& probe) const REQUIRES(mu_);
  Identity Resolve(plat::PortOwner owner, uint32_t generation, const ConnectionInfo& sender,
                   uint64_t socket) REQUIRES(mu_);
  Verdict Judge(uint16_t code, const ConnectionInfo& sender, const Identity& who,
                const Probe& probe) REQUIRES(mu_);
  PacketVerdict AddressRule(uint16_t code, const ConnectionInfo& sender) REQUIRES(mu_);
  uint32_t JobOfSender(const ConnectionInfo& sender) REQUIRES(mu_);
  bool AnnouncedElsewhere(const ConnectionInfo& sender) REQUIRES(mu_);
  bool ResultExpectedFrom(const ConnectionInfo& sender) REQUIRES(mu_);
  void Apply(uint16_t code, const ConnectionInfo& sender, uint32_t job, const Probe& probe,
             bool managerDown, RendererEffects& fx) REQUIRES(mu_);
  void Announced(const ConnectionInfo& sender, uint32_t job, const Probe& probe,
                 RendererEffects& fx) REQUIRES(mu_);
  void Down(uint32_t job, bool managerDown, RendererEffects& fx) REQUIRES(mu_);
  void UserSession(const ConnectionInfo& sender, RendererEffects& fx) REQUIRES(mu_);
  void Result(const Packet& packet, const Probe& probe, bool managerDown, RendererEffects& fx)
      REQUIRES(mu_);

  // The parts of transitions.
  void AdoptLocked(const JobHeader& header, const char* jobPath, uint32_t* job, bool archived)
      REQUIRES(mu_);
  bool Reachable(const Probe& probe) const REQUIRES(mu_);
  int CancelAndRemoveJobFilesLocked(const Probe& probe, RendererEffects& fx) REQUIRES(mu_);
  void SendResult(bool complete, RendererEffects& fx) REQUIRES(mu_);
  void ReportLostFrame(int32_t frame, RendererEffects& fx) REQUIRES(mu_);
  void ReportGone(uint32_t job, bool managerDown, RendererEffects& fx) REQUIRES(mu_);
  void Retire(uint32_t job, bool managerDown, RendererEffects& fx) REQUIRES(mu_);
  void ResetLocked(uint32_t job, RendererEffects& fx) REQUIRES(mu_);
  void KillLaunched(uint32_t job, RendererEffects& fx) REQUIRES(mu_);
  bool ManagerGoingDown() REQUIRES(!mu_);

  int CommandLine(char* out, const char* command, const char* jobPath);
  void Adopted(uint32_t job, uint32_t before, uint32_t generation, uint32_t processId)
      REQUIRES(!mu_);

  int AssignLocked(int32_t frame, const Probe& probe, RendererEffects& fx, int* order)
      REQUIRES(mu_);
  void Owe(int32_t frame, RendererEffects& fx) REQUIRES(mu_);
  bool UsageDue() REQUIRES(!mu_);
  void WatchLocked(const Probe& probe, bool managerDown, RendererEffects& fx) REQUIRES(mu_);
  void WatchResult(RendererEffects& fx) REQUIRES(mu_);
  void WatchLoading(uint32_t job, const Probe& probe, bool managerDown, RendererEffects& fx)
      REQUIRES(mu_);
  void WatchFrame(uint32_t job, const Probe& probe, bool managerDown, RendererEffects& fx)
      REQUIRES(mu_);
  bool EndPastItsCancel(uint32_t job, const Probe& probe, bool managerDown, RendererEffects& fx)
      REQUIRES(mu_);
  uint32_t CancelGraceMs() const;

  const RendererLimits& limits_;
  metrics::Registry& metrics_;
  // The clock may be read anywhere; everything else of the system's reaches
  // out and is called only outside.
  uint32_t (*const now_)();
  RendererSystem system_ GUARDED_BY(outside_);
  RendererPeers* const peers_ PT_GUARDED_BY(outside_);
  RendererProcess process_ GUARDED_BY(outside_){metrics_};

  mutable plat::Mutex mu_;
  plat::Role outside_;
  // The clock as the event on hand read it, at its start.
  mutable uint32_t eventNow_ GUARDED_BY(mu_) = 0;
  uint16_t state_ GUARDED_BY(mu_) = kRendererIdle;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Read by waits that run outside: a stop shortens them.
  std::atomic<bool> stopRequested_{false};
  // A launch is under way: it ends the renderer before itself.
  bool launching_ GUARDED_BY(mu_) = false;
  // Its process is being started: it may report before it is adopted, and
  // what it sends is held until the launch returns.
  std::atomic<bool> starting_{false};
  Held held_[kHeldMax] GUARDED_BY(mu_);
  int heldCount_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> holding_{false};
  // What look-ups may still take this second, and since when.
  int64_t lookupMicrosLeft_ GUARDED_BY(mu_) = 0;
  uint32_t lookupsSince_ GUARDED_BY(mu_) = 0;
  bool cancelled_ GUARDED_BY(mu_) = false;
  JobHeader header_ GUARDED_BY(mu_) = {};
  char jobPath_[kPathMax] GUARDED_BY(mu_) = {};
  RendererJobs jobs_ GUARDED_BY(mu_);
  // Frames: the manager's last assignment, the one handed over, the one
  // owed a report; the render time-out counts from frameStartTick_.
  int32_t assigned_ GUARDED_BY(mu_) = -2;
  int32_t current_ GUARDED_BY(mu_) = -1;
  OwedFrame owed_ GUARDED_BY(mu_);
  uint32_t frameStartTick_ GUARDED_BY(mu_) = 0;
  // A result sent to the manager waits for its acknowledgement.
  uint32_t resultSentAt_ GUARDED_BY(mu_) = 0;
  float resultWaitSeconds_ GUARDED_BY(mu_) = 2.0f;
  int16_t resultRetries_ GUARDED_BY(mu_) = 1;
  FrameResult lastComplete_ GUARDED_BY(mu_) = {};
  FrameResult lastError_ GUARDED_BY(mu_) = {};
  // Where the renderer of the job announced itself from.
  ConnectionInfo renderer_ GUARDED_BY(mu_);
  OwnAddresses ownAddresses_ GUARDED_BY(mu_);
  VerifiedEndpoints verified_ GUARDED_BY(mu_);
  // Where a user's session was reported from: its going-down report counts
  // from there even once the socket is gone.
  uint32_t userAddress_ GUARDED_BY(mu_) = 0;
  uint16_t userPort_ GUARDED_BY(mu_) = 0;
  uint32_t arrivedAt_ GUARDED_BY(mu_) = 0;
  bool loadsFromArrival_ GUARDED_BY(mu_) = false;
  // The renderer's record as the state knows it: its adoption (0: none, or
  // going down), its process id and the job it was launched for.
  uint32_t generation_ GUARDED_BY(mu_) = 0;
  uint32_t processId_ GUARDED_BY(mu_) = 0;
  // The job's frames so far and the cost of the one on hand: the tree's CPU
  // when it began, its memory's peak since.
  bool jobOpen_ GUARDED_BY(mu_) = false;
  uint32_t framesCompleted_ GUARDED_BY(mu_) = 0;
  uint32_t framesInError_ GUARDED_BY(mu_) = 0;
  plat::TreeUsage lastUsage_ GUARDED_BY(mu_);
  uint64_t frameCpuStartMs_ GUARDED_BY(mu_) = 0;
  uint64_t framePeakBytes_ GUARDED_BY(mu_) = 0;
  // When the watchdog last took what the tree uses.
  std::atomic<uint32_t> sampledAt_{0};
  CancelWatch cancelWatch_ GUARDED_BY(mu_);
  LoadingWatch loadingWatch_ GUARDED_BY(mu_);
  uint32_t priorityWithUser_ GUARDED_BY(mu_) = 0;
  uint32_t priorityWithoutUser_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> priorityRefusalLogged_{false};

  mutable plat::Mutex snapshotMu_ ACQUIRED_AFTER(mu_);
  mutable RendererSnapshot published_ GUARDED_BY(snapshotMu_) = {};
};

// Names the trees of the running renderer ("Renderer.run") or archive
// commands ("Unpack.run") in Network/; false when there is no such path.
bool ProcessTreeRecordPath(char* out, const char* name);
