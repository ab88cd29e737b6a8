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

ServerSystem ServerSystem::Real() { return WithRenderer(RendererSystem::Real()); }

ServerSystem ServerSystem::WithRenderer(const RendererSystem& renderer) {
  LinkSystem link = LinkSystem::Real();
  SessionSystem sessions = SessionSystem::Real();
  return ServerSystem{renderer,         link.startDelay,   link.clock,
                      wendoCreate,      link.nameLookup,   sessions.jobStore,
                      link.sessionIdleMs, sessions.describeMachine};
}

RenderServer::RenderServer(const ServerSystem& system)
    : system_(system),
      link_(settings_, comm_, stop_, metrics_, system.Link()),
      renderer_(link_, settings_.limits, metrics_, system.renderer),
      sessions_(settings_, comm_, stop_, link_, renderer_, metrics_, system.Sessions()) {
  link_.Attach(renderer_);
  // A stop of an earlier server of this process is not this one's.
  plat::AllowShellCommands();
}

int RenderServer::LoadSettings() {
  return ::LoadSettings(settings_, defaultsFailure_, sizeof defaultsFailure_);
}

RenderServer::~RenderServer() { Shutdown(); }

int RenderServer::Initialise() {
  if (comm_.load() != nullptr) return 0;
  startFailure_ = StartFailure::kNone;
  if (!LoadSettings()) return FailStart(StartFailure::kSettingsMissing);
  TCPcomm* created = system_.createComm(1);
  if (created == nullptr) return FailStart(StartFailure::kCommFailed);
  created->options = 1;
  created->RegisterErrorHandler(CommErrorHandler);
  StartFailure failure = StartFailure::kNone;
  uint32_t address = 0;
  if (!created->Init(0)) {
    failure = StartFailure::kCommFailed;
  } else if (created->GetHostAddress(&address, settings_.managerName, settings_.managerName) != 0) {
    failure = StartFailure::kManagerUnresolved;
  }
  link_.SetManagerAddress(failure == StartFailure::kNone ? plat::NetworkToHost32(address) : 0);
  if (failure != StartFailure::kCommFailed) LogStartUpSettings(settings_, link_.ManagerAddress());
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
  comm_ = ready;
  return true;
}

int RenderServer::Run(void (*serving)()) {
  LogDebug("Starting UDP Server\n");
  TCPcomm* served = nullptr;
  {
    // A shutdown on another thread either comes first and leaves nothing to
    // start, or waits until the start is over and, once it served, until the
    // serve loop below has been entered and left.
    plat::MutexLock life(lifeLock_);
    served = comm_.load();
    if (stopping_ || starting_ || serving_ || served == nullptr) return 0;
    starting_ = true;
  }
  bool started = StartServing(served) != 0;
  {
    plat::MutexLock life(lifeLock_);
    starting_ = false;
    serving_ = started;
  }
  lifeChanged_.NotifyAll();
  if (!started) return 0;
  WarnUnlessRendererInstalled();
  if (serving != nullptr) serving();
  LogDebug("Starting TCP Server\n");
  served->Serve(settings_.port, SessionServer::SessionThread, &sessions_);
  {
    plat::MutexLock life(lifeLock_);
    serving_ = false;
  }
  lifeChanged_.NotifyAll();
  return 1;
}

int RenderServer::StartServing(TCPcomm* served) {
  renderer_.EndLeftoverRenderer();
  SuperviseArchiveCommands();
  // Before the first REGS: a manager that connects at once would find no
  // listener while a large Temp folder is still being swept.
  RemoveEarlierJobs(paths, nullptr);
  if (!link_.Open(served)) return FailStart(StartFailure::kPortTaken);
  // Before the datagram thread: a start that cannot serve sessions sends
  // the manager nothing.
  if (served->Listen(settings_.port) != 0) {
    link_.Close(served);
    return FailStart(StartFailure::kListenFailed);
  }
  LogDebug("Launching UDP Thread\n");
  if (!link_.StartDatagramThread()) {
    link_.Close(served);
    return FailStart(StartFailure::kNoDatagramThread);
  }
  StartMetrics();
  return 1;
}

int RenderServer::Shutdown() {
  LogDebug("Server Shutdown\n");
  {
    plat::MutexLock life(lifeLock_);
    while (shutdownRunning_ || starting_) lifeChanged_.Wait(lifeLock_);
    shutdownRunning_ = true;
    stopping_ = true;
  }
  stop_.Raise();
  renderer_.Stop();
  plat::StopShellCommands();
  plat::RecordShellCommandsIn(nullptr);
  renderer_.EndAtShutdown();
  if (comm_.load() != nullptr) ReleaseComm();
  {
    plat::MutexLock life(lifeLock_);
    shutdownRunning_ = false;
  }
  lifeChanged_.NotifyAll();
  LogDebug("Server Shutdown Completed\n");
  return 1;
}

void RenderServer::ReleaseComm() {
  TCPcomm* released = comm_.load();
  StopMetrics();
  // The renderer has ended by now; what it sent as it ended (its going-down
  // report) is handled before the endpoint closes, not lost with it.
  link_.StopDatagramThread();
  link_.SendUnregister();
  LogDebug("Closing UDP Server\n");
  link_.Close(released);
  LogDebug("Closing TCP Server\n");
  released->StopServer();
  {
    // The sessions have ended once the serve loop has returned.
    plat::MutexLock life(lifeLock_);
    while (serving_) lifeChanged_.Wait(lifeLock_);
  }
  link_.Reports().Flush(true);
  released->Close();
  comm_ = nullptr;
  delete released;
}

void RenderServer::ShutdownOnControl(uint32_t ctrlType) {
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
