#include "host/console.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "env/log.h"
#include "host/command_line.h"
#include "platform/console.h"
#include "server/render_server.h"
#include "server/start_checks.h"
#include "platform/mutex.h"

namespace {
// The host does not destroy the server while a control event's handler
// still shuts it down; no lock is held across that shutdown.
plat::Mutex consoleLock;
plat::CondVar handlersDone;
RenderServer* consoleServer GUARDED_BY(consoleLock) = nullptr;
int handlersRunning GUARDED_BY(consoleLock) = 0;
// Set once a control event has begun; its default handling then ends the
// process, and the host must not beat it with an exit code of its own.
std::atomic<bool> endedByEvent{false};
constexpr auto kEventEndWait = std::chrono::seconds(5);

// Below level 4 the events' trace lines miss the console, and a failed start
// would show only its exit code: its errors (and, while the settings are
// read, its warnings) are echoed. The settings are read twice, so each text
// is echoed once.
plat::Mutex echoLock;
std::vector<std::string> echoed GUARDED_BY(echoLock);
std::atomic<bool> echoWarnings{false};

void EchoStartEvent(uint16_t type, const char* message) {
  if (debugLevel.load() > 3) return;
  if (type != kEventError && !(type == kEventWarning && echoWarnings.load())) return;
  plat::MutexLock guard(echoLock);
  for (const std::string& seen : echoed) {
    if (seen == message) return;
  }
  echoed.emplace_back(message);
  std::printf("%s\n", message);
  std::fflush(stdout);
}

void BeginStartEcho() {
  {
    plat::MutexLock guard(echoLock);
    echoed.clear();
  }
  echoWarnings = true;
  SetEventObserver(EchoStartEvent);
}

// Called once the server serves: what it logs from then on stays in the log.
void EndStartEcho() { SetEventObserver(nullptr); }

const char* StartFailureText(StartFailure failure) {
  switch (failure) {
    case StartFailure::kCommFailed:
      return "the communication layer could not be set up";
    case StartFailure::kManagerUnresolved:
      return "the manager's name did not resolve";
    case StartFailure::kPortTaken:
      return "the datagram port could not be opened (is it taken?)";
    case StartFailure::kNoDatagramThread:
      return "the datagram thread could not be started";
    case StartFailure::kListenFailed:
      return "the TCP port could not be opened (is it taken?)";
    default:
      return nullptr;
  }
}

// The folder and settings failures have said so already.
void SayStartFailure(StartFailure failure) {
  const char* text = StartFailureText(failure);
  if (text == nullptr) return;
  LogEvent(kEventError, "The server did not start: %s; a service would exit with %u.", text,
           static_cast<unsigned>(ExitCodeOf(failure)));
}
}  // namespace

void SetConsoleServer(RenderServer* server) {
  plat::MutexLock guard(consoleLock);
  while (handlersRunning != 0) handlersDone.Wait(consoleLock);
  consoleServer = server;
}

int ConsoleControlHandler(uint32_t ctrlType) {
  RenderServer* server;
  {
    plat::MutexLock guard(consoleLock);
    endedByEvent = true;
    server = consoleServer;
    if (server == nullptr) return 0;
    ++handlersRunning;
  }
  server->ShutdownOnControl(ctrlType);
  {
    plat::MutexLock guard(consoleLock);
    --handlersRunning;
  }
  handlersDone.NotifyAll();
  return 0;
}

int RunConsole() {
  PrintBanner();
  std::printf("Running in console mode.\n");
  std::fflush(stdout);
  consoleMode = 1;
  plat::InstallConsoleControlHandler(ConsoleControlHandler);
  BeginStartEcho();
  // Before anything else: a second server in this folder changes nothing.
  if (ClaimNetworkFolder() != StartFailure::kNone) {
    EndStartEcho();
    return -1;
  }
  RenderServer* server = new (std::nothrow) RenderServer();
  if (server == nullptr) std::exit(-1);
  SetConsoleServer(server);
  if (!server->LoadSettings()) {
    PrintSettingsMissing(server->DefaultsFailure(), "Server not loaded.");
    std::exit(-1);
  }
  bool writable = CheckNetworkFolder() == StartFailure::kNone;
  if (writable && server->Initialise()) {
    echoWarnings = false;
    server->Run(EndStartEcho);
  }
  SayStartFailure(server->StartFailureCause());
  EndStartEcho();
  // A stop during the start is no failure: it leaves no cause.
  bool failed = !writable || server->StartFailureCause() != StartFailure::kNone;
  SetConsoleServer(nullptr);
  delete server;
  if (endedByEvent.load()) std::this_thread::sleep_for(kEventEndWait);
  return failed ? -1 : 0;
}
