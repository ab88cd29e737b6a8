#include "server/render_server.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "env/log.h"
#include "link/job_store.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "renderer/renderer_place.h"
#include "server/start_report.h"

const char kDefaultManagerName[] = "localhost";

// The supervisor's way to the manager and the renderer: the server's link.
class RenderServer::Peers : public RendererPeers {
 public:
  explicit Peers(RenderServer& server) : server_(server) {}
  int ToManager(uint16_t tagIndex, const void* payload, uint16_t length,
                int32_t value) override {
    return server_.SendToManager(tagIndex, payload, length, value);
  }
  int ToRenderer(const ConnectionInfo& renderer, uint16_t tagIndex, const void* payload,
                 uint16_t length, int32_t value) override {
    return server_.ToRenderer(renderer, tagIndex, payload, length, value);
  }
  void Withdraw() override { server_.Withdraw(); }
  void Recycle(float seconds) override { server_.Recycle(seconds); }
  bool ManagerGoingDown() override { return server_.managerGoingDown.load() != 0; }
  void Dropped(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
               const char* reason) override {
    server_.ReportDroppedPacket(code, packet, sender, reason);
  }

 private:
  RenderServer& server_;
};

RenderServer::RenderServer(const RendererSystem& system)
    : peers_(new Peers(*this)), renderer_(*peers_, limits, system) {
  std::snprintf(managerName, sizeof managerName, "%s", kDefaultManagerName);
  std::snprintf(archiveCommand, sizeof archiveCommand, "%s", "pkunzip");
  std::snprintf(archiveOptions, sizeof archiveOptions, "%s", "-o");
  managerTimer.state = kUnregistered;
  pingTimer.seconds = 30.0f;
  pingTimer.state = kKeepAliveOff;
  pingTimer.Start();
  // A stop of an earlier server of this process is not this one's.
  plat::AllowShellCommands();
}

RenderServer::~RenderServer() { Shutdown(); }

int RenderServer::Initialise() {
  if (comm.load() != nullptr) return 0;
  startFailure_ = StartFailure::kNone;
  if (!LoadSettings()) return FailStart(StartFailure::kSettingsMissing);
  TCPcomm* created = CreateComm(1);
  if (created == nullptr) return FailStart(StartFailure::kCommFailed);
  created->options = 1;
  created->RegisterErrorHandler(CommErrorHandler);
  StartFailure failure = StartFailure::kNone;
  uint32_t address = 0;
  if (!created->Init(0)) {
    failure = StartFailure::kCommFailed;
  } else if (created->GetHostAddress(&address, managerName, managerName) != 0) {
    failure = StartFailure::kManagerUnresolved;
  }
  managerAddress = failure == StartFailure::kNone ? plat::NetworkToHost32(address) : 0;
  if (failure != StartFailure::kCommFailed) LogStartUpSettings(*this);
  // Published only now: a shutdown during the calls above found nothing to
  // release, so it could not pull the object from under them.
  if (!PublishComm(created)) {
    created->Close();
    delete created;
    return 0;
  }
  return failure == StartFailure::kNone ? 1 : FailStart(failure);
}

int RenderServer::FailStart(StartFailure failure) {
  startFailure_ = failure;
  return 0;
}

// False when a shutdown has begun: the object is then the caller's to release.
bool RenderServer::PublishComm(TCPcomm* ready) {
  plat::MutexLock life(lifeLock_);
  if (stopping_) return false;
  comm = ready;
  return true;
}

int RenderServer::Run(void (*serving)()) {
  LogDebug("Starting UDP Server\n");
  TCPcomm* served = nullptr;
  {
    // A shutdown on another thread either comes first and leaves nothing to
    // start, or waits until the serve loop below has been entered and left.
    plat::MutexLock life(lifeLock_);
    served = comm.load();
    if (stopping_ || served == nullptr) return 0;
    renderer_.EndLeftoverRenderer();
    SuperviseArchiveCommands();
    // Before the first REGS: a manager that connects at once would find no
    // listener while a large Temp folder is still being swept.
    RemoveEarlierJobs(paths, nullptr);
    {
      plat::MutexLock guard(linkLock);
      managerLink.localPort = port;
      if (served->CreateUDPServer(&managerLink, 0) != 0) {
        return FailStart(StartFailure::kPortTaken);
      }
      LogDebug("Datagram receive buffer: %d bytes\n",
               plat::ReceiveBufferBytes(managerLink.udpSocket));
      managerLink.user = this;
    }
    // Before the datagram thread: a start that cannot serve sessions sends
    // the manager nothing.
    if (served->Listen(port) != 0) {
      served->CloseUDPServer(&managerLink);
      return FailStart(StartFailure::kListenFailed);
    }
    LogDebug("Launching UDP Thread\n");
    if (!StartDatagramThread()) {
      plat::MutexLock guard(linkLock);
      served->CloseUDPServer(&managerLink);
      return FailStart(StartFailure::kNoDatagramThread);
    }
    StartMetrics();
    serving_ = true;
  }
  WarnUnlessRendererInstalled();
  if (serving != nullptr) serving();
  LogDebug("Starting TCP Server\n");
  served->Serve(port, SessionThread, this);
  {
    plat::MutexLock life(lifeLock_);
    serving_ = false;
  }
  lifeChanged_.NotifyAll();
  return 1;
}

bool RenderServer::StartDatagramThread() {
  // The one place where the standard library may report a failure by
  // exception: a thread that cannot be created.
  try {
    udpThread_ = std::thread(DatagramThread, &managerLink);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

int RenderServer::Shutdown() {
  LogDebug("Server Shutdown\n");
  {
    plat::MutexLock life(lifeLock_);
    while (shutdownRunning_) lifeChanged_.Wait(lifeLock_);
    shutdownRunning_ = true;
    stopping_ = true;
  }
  // Wakes the start delay, ends a running archive command and keeps any new
  // reception or launch from starting.
  stop_.Raise();
  renderer_.Stop();
  plat::StopShellCommands();
  plat::RecordShellCommandsIn(nullptr);
  renderer_.EndAtShutdown();
  if (comm.load() != nullptr) ReleaseComm();
  {
    plat::MutexLock life(lifeLock_);
    shutdownRunning_ = false;
  }
  lifeChanged_.NotifyAll();
  LogDebug("Server Shutdown Completed\n");
  return 1;
}

void RenderServer::ReleaseComm() {
  TCPcomm* released = comm.load();
  StopMetrics();
  // The renderer has ended by now; what it sent as it ended (its going-down
  // report) is handled before the endpoint closes, not lost with it.
  drainDatagrams_ = true;
  StopDatagramThread();
  SendUnregister();
  LogDebug("Closing UDP Server\n");
  {
    plat::MutexLock guard(linkLock);
    released->CloseUDPServer(&managerLink);
  }
  LogDebug("Closing TCP Server\n");
  released->StopServer();
  {
    // The sessions have ended once the serve loop has returned.
    plat::MutexLock life(lifeLock_);
    while (serving_) lifeChanged_.Wait(lifeLock_);
  }
  FlushPeerReports(true);
  released->Close();
  comm = nullptr;
  delete released;
}

void RenderServer::StopDatagramThread() {
  if (!udpThread_.joinable()) return;
  if (udpThread_.get_id() == std::this_thread::get_id()) {
    udpThread_.detach();
    return;
  }
  udpThread_.join();
}

bool RenderServer::ShuttingDown() const { return stop_.Raised(); }

void RenderServer::Cancel(uint32_t ctrlType) {
  if (ctrlType == 0 || ctrlType == 1) {
    LogEvent(kEventWarning, "Server canceled. Shutting down...");
  }
  Shutdown();
}

void CommErrorHandler(int type, const char* text) {
  static const uint16_t kEventOfType[] = {kEventError, kEventWarning, kEventInfo,
                                          kEventInfo};
  if (type < 0 || type > 3) return;
  LogEvent(kEventOfType[type], "%s", text);
}

void RenderServer::SuperviseArchiveCommands() {
  char record[kPathMax];
  if (!ProcessTreeRecordPath(record, "Unpack.run")) return;
  int ended = plat::EndRecordedProcessTree(record);
  if (ended > 0) {
    LogEvent(kEventWarning,
             "Ended %d process%s of an archive command left running by an earlier server.",
             ended, ended == 1 ? "" : "es");
  }
  plat::RecordShellCommandsIn(record);
}
