// The one owner of everything about the renderer: its state, the frames
// assigned, handed over and owed, the process and the job it belongs to, the
// cancel and loading watches, its endpoint and the job on hand. Its inputs
// are events that carry their data (a datagram's sender among them); what the
// manager or the renderer must hear goes out through RendererPeers. One
// mutex guards the state; it is held only for state changes and released
// around every wait, send and process start.
#pragma once

#include <cstdint>

#include "comm/comm.h"
#include "env/paths.h"
#include "link/owed_frame.h"
#include "link/own_addresses.h"
#include "link/packet.h"
#include "platform/mutex.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "renderer/cancel_watch.h"
#include "renderer/loading_watch.h"
#include "renderer/renderer_jobs.h"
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

// The settings the supervisor goes by; written before the server runs.
struct RendererLimits {
  float ackTimeout = 20.0f;
  int32_t ackRetries = 6;
  uint32_t renderTimeout = 14400;  // seconds
  uint32_t loadTimeout = 300;      // seconds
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
                     const RendererSystem& system = RendererSystem::Real());
  RendererSupervisor(const RendererSupervisor&) = delete;
  RendererSupervisor& operator=(const RendererSupervisor&) = delete;

  // A stored job becomes the one on hand (its number in job); false once the
  // stop has begun: the job is not taken. With an archive command the
  // loading time-out counts from here, else from the renderer's launch.
  bool AdoptJob(const JobHeader& header, const char* jobPath, uint32_t* job,
                bool archived = false) EXCLUDES(mu_);
  // The loading time-out of this job, counted from its arrival, has passed
  // while it is still loading (its archive command still runs).
  bool LoadingOverdue(uint32_t job) EXCLUDES(mu_);
  // Starts the renderer on the job on hand, after the last one has gone
  // down; 1 when it runs.
  int Launch() EXCLUDES(mu_);
  // A job whose renderer could not be started is over: the manager hears
  // it as of a renderer that failed at its start.
  void EndUnlaunchedJob(uint32_t job) EXCLUDES(mu_);
  // An archive job that was called off before its renderer: its files go,
  // the node is idle and the manager hears so.
  void AbandonJob(uint32_t job) EXCLUDES(mu_);

  // Null when a renderer tag from sender counts, else why not. The one place
  // that decides who speaks for the renderer.
  const char* Refusal(uint16_t code, const ConnectionInfo& sender) EXCLUDES(mu_);
  // The addresses of this machine, read again.
  void LoadOwnAddresses() EXCLUDES(mu_);
  // The renderer's datagrams, each with the endpoint it came from.
  void OnAnnounced(const ConnectionInfo& sender) EXCLUDES(mu_);     // KVRD
  void OnDown(const ConnectionInfo& sender) EXCLUDES(mu_);          // KVDN
  void OnUserSession(const ConnectionInfo& sender) EXCLUDES(mu_);   // KVUP
  void OnResult(const ConnectionInfo& sender, const Packet& packet) EXCLUDES(mu_);  // KVFR, KVER
  // The manager's: a frame (1 when it counts as taken: AckFrame), a cancel
  // or end of the job, an acknowledgement, the priority words.
  int Assign(int32_t frame) EXCLUDES(mu_);
  void OnCalledOff(bool endOfJob) EXCLUDES(mu_);
  void OnAcknowledged(int32_t ack) EXCLUDES(mu_);
  void OnPriority(uint32_t withUser, uint32_t withoutUser) EXCLUDES(mu_);

  // One pass of the watchdog: resends, time-outs, a renderer gone.
  void Watch() EXCLUDES(mu_);
  // Tells the renderer to cancel and removes the job's files; 1 when the
  // cancel went out.
  int Cancel() EXCLUDES(mu_);
  // The node goes back to idle; a reset about the renderer of an earlier job
  // (job names the renderer the caller observed) only ends that one.
  void Reset(uint32_t job = RendererJobs::kCurrent) EXCLUDES(mu_);

  // The stop begins: no job is adopted and no renderer launched from now on.
  void Stop() EXCLUDES(mu_);
  // At the stop: the renderer is cancelled, given its grace, then ended.
  void EndAtShutdown() EXCLUDES(mu_);
  // Ends what a killed server's renderer left running.
  void EndLeftoverRenderer();

  RendererSnapshot Observe() const EXCLUDES(mu_);
  bool Alive() EXCLUDES(mu_);
  void CopyJob(JobHeader* header, char* jobPath) const EXCLUDES(mu_);

 private:
  bool Reachable(ConnectionInfo* renderer) REQUIRES(mu_);
  int ToRenderer(uint16_t tagIndex, const void* payload, uint16_t length) EXCLUDES(mu_);
  int ToManager(uint16_t tagIndex, const void* payload, uint16_t length, int32_t value);
  struct Identity {
    plat::PortOwner owner;
    uint32_t job;  // the launch the sender belongs to, 0 when none
  };
  Identity Identify(const ConnectionInfo& sender) EXCLUDES(mu_);
  const char* Judge(uint16_t code, const ConnectionInfo& sender, const Identity& who)
      REQUIRES(mu_);
  const char* AddressRule(uint16_t code, const ConnectionInfo& sender) REQUIRES(mu_);
  bool LaunchedEndedUnseen() REQUIRES(mu_);
  uint32_t JobOfSender(const ConnectionInfo& sender) REQUIRES(mu_);
  bool AnnouncedElsewhere(const ConnectionInfo& sender) REQUIRES(mu_);
  bool ResultExpectedFrom(const ConnectionInfo& sender) REQUIRES(mu_);
  bool Stopping() EXCLUDES(mu_);
  bool CancelledNow() EXCLUDES(mu_);
  void SendResult(bool complete, const Packet* packet) EXCLUDES(mu_);
  void ReportLostFrame(int32_t frame);
  void ReportGone(uint32_t job) EXCLUDES(mu_);
  void Retire(uint32_t job) EXCLUDES(mu_);
  void DeleteJobFiles() EXCLUDES(mu_);

  int CommandLine(char* out, char* command) EXCLUDES(mu_);
  void Adopt(const plat::ProcessRecord& started, uint32_t job) EXCLUDES(mu_);
  void WaitDown() EXCLUDES(mu_);
  bool AliveOf(uint32_t generation) EXCLUDES(mu_);
  void Release(uint32_t generation, bool kill) EXCLUDES(mu_);
  void KillLaunched(uint32_t job) EXCLUDES(mu_);
  void ApplyPriority() EXCLUDES(mu_);

  void WatchResult(uint16_t state) EXCLUDES(mu_);
  void WatchLoading(uint32_t job) EXCLUDES(mu_);
  void WatchFrame(uint32_t job, uint16_t state) EXCLUDES(mu_);
  bool EndPastItsCancel(uint32_t job) EXCLUDES(mu_);
  uint32_t CancelGraceMs() const;

  RendererPeers& peers_;
  const RendererLimits& limits_;
  const RendererSystem system_;

  mutable plat::Mutex mu_;
  uint16_t state_ GUARDED_BY(mu_) = kRendererIdle;
  bool stopping_ GUARDED_BY(mu_) = false;
  // A launch is under way: it ends the renderer before itself.
  bool launching_ GUARDED_BY(mu_) = false;
  // Its process is being started: it may report before it is adopted.
  bool starting_ GUARDED_BY(mu_) = false;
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
  // The process; each adoption counts up processGeneration_, so that a wait
  // for one renderer never ends the next.
  plat::ProcessRecord process_ GUARDED_BY(mu_);
  uint32_t processGeneration_ GUARDED_BY(mu_) = 0;
  CancelWatch cancelWatch_ GUARDED_BY(mu_);
  LoadingWatch loadingWatch_ GUARDED_BY(mu_);
  uint32_t priorityWithUser_ GUARDED_BY(mu_) = 0;
  uint32_t priorityWithoutUser_ GUARDED_BY(mu_) = 0;
  bool priorityRefusalLogged_ GUARDED_BY(mu_) = false;
};

// The refusal of a renderer tag from another endpoint than Kelvo of the job.
extern const char* const kRendererElsewhere;
// The refusal of a renderer tag that did not come from this machine.
extern const char kNotThisMachine[];

// Names the trees of the running renderer ("Renderer.run") or archive
// commands ("Unpack.run") in Network/; false when there is no such path.
bool ProcessTreeRecordPath(char* out, const char* name);
