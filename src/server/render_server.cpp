#include "server/render_server.h"

#include <cstdio>
#include <system_error>

#include "env/log.h"
#include "link/job_store.h"
#include "platform/net.h"
#include "platform/shell.h"

const char kDefaultManagerName[] = "localhost";

RenderServer::RenderServer() {
  std::snprintf(managerName, sizeof managerName, "%s", kDefaultManagerName);
  std::snprintf(archiveCommand, sizeof archiveCommand, "%s", "pkunzip");
  std::snprintf(archiveOptions, sizeof archiveOptions, "%s", "-o");
  jobFilePath[0] = 0;
  rendererTimer.state = kRendererIdle;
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
  std::lock_guard<std::mutex> life(lifeLock_);
  if (stopping_) return false;
  comm = ready;
  return true;
}

int RenderServer::Run() {
  LogDebug("Starting UDP Server\n");
  TCPcomm* served = nullptr;
  {
    // A shutdown on another thread either comes first and leaves nothing to
    // start, or waits until the serve loop below has been entered and left.
    std::lock_guard<std::mutex> life(lifeLock_);
    served = comm.load();
    if (stopping_ || served == nullptr) return 0;
    EndLeftoverRenderer();
    SuperviseArchiveCommands();
    // Before the first REGS: a manager that connects at once would find no
    // listener while a large Temp folder is still being swept.
    RemoveEarlierJobs(paths, nullptr);
    std::lock_guard<std::recursive_mutex> guard(linkLock);
    managerLink.localPort = port;
    if (served->CreateUDPServer(&managerLink, 0) != 0) {
      return FailStart(StartFailure::kPortTaken);
    }
    LogDebug("Launching UDP Thread\n");
    managerLink.user = this;
    if (!StartDatagramThread()) {
      served->CloseUDPServer(&managerLink);
      return FailStart(StartFailure::kNoDatagramThread);
    }
    StartMetrics();
    serving_ = true;
  }
  LogDebug("Starting TCP Server\n");
  served->Serve(port, SessionThread, this);
  {
    std::lock_guard<std::mutex> life(lifeLock_);
    serving_ = false;
  }
  lifeChanged_.notify_all();
  return 1;
}

bool RenderServer::StartDatagramThread() {
  // The one place where the standard library may report a failure by
  // exception: a thread that cannot be created.
  try {
    udpThread = std::thread(DatagramThread, &managerLink);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

int RenderServer::Shutdown() {
  LogDebug("Server Shutdown\n");
  {
    std::unique_lock<std::mutex> life(lifeLock_);
    lifeChanged_.wait(life, [this] { return !shutdownRunning_; });
    shutdownRunning_ = true;
    stopping_ = true;
  }
  // Wakes the start delay, ends a running archive command and keeps any new
  // reception or launch from starting.
  stop_.Raise();
  plat::StopShellCommands();
  plat::RecordShellCommandsIn(nullptr);
  EndRendererAtShutdown(CancelRenderer() != 0);
  if (comm.load() != nullptr) ReleaseComm();
  {
    std::lock_guard<std::mutex> life(lifeLock_);
    shutdownRunning_ = false;
  }
  lifeChanged_.notify_all();
  LogDebug("Server Shutdown Completed\n");
  return 1;
}

void RenderServer::ReleaseComm() {
  TCPcomm* released = comm.load();
  StopMetrics();
  SendUnregister();
  LogDebug("Closing UDP Server\n");
  {
    std::lock_guard<std::recursive_mutex> guard(linkLock);
    released->CloseUDPServer(&managerLink);
  }
  LogDebug("Closing TCP Server\n");
  released->StopServer();
  {
    // The sessions have ended once the serve loop has returned.
    std::unique_lock<std::mutex> life(lifeLock_);
    lifeChanged_.wait(life, [this] { return !serving_; });
  }
  StopDatagramThread();
  FlushPeerReports(true);
  released->Close();
  comm = nullptr;
  delete released;
}

void RenderServer::StopDatagramThread() {
  if (!udpThread.joinable()) return;
  if (udpThread.get_id() == std::this_thread::get_id()) {
    udpThread.detach();
    return;
  }
  udpThread.join();
}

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
