#include "host/console.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "env/log.h"
#include "host/command_line.h"
#include "platform/console.h"
#include "server/render_server.h"
#include "server/start_checks.h"

namespace {
// Held while a control event cancels the server, so the host cannot destroy
// it under the handler.
std::mutex consoleLock;
RenderServer* consoleServer = nullptr;
// Set once a control event has begun; its default handling then ends the
// process, and the host must not beat it with an exit code of its own.
std::atomic<bool> endedByEvent{false};
constexpr auto kEventEndWait = std::chrono::seconds(5);
}  // namespace

void SetConsoleServer(RenderServer* server) {
  std::lock_guard<std::mutex> guard(consoleLock);
  consoleServer = server;
}

int ConsoleControlHandler(uint32_t ctrlType) {
  std::lock_guard<std::mutex> guard(consoleLock);
  endedByEvent = true;
  if (consoleServer != nullptr) consoleServer->ShutdownOnControl(ctrlType);
  return 0;
}

int RunConsole() {
  PrintBanner();
  std::printf("Running in console mode.\n");
  std::fflush(stdout);
  consoleMode = 1;
  plat::InstallConsoleControlHandler(ConsoleControlHandler);
  // Before anything else: a second server in this folder changes nothing.
  if (ClaimNetworkFolder() != StartFailure::kNone) return -1;
  RenderServer* server = new (std::nothrow) RenderServer();
  if (server == nullptr) std::exit(-1);
  SetConsoleServer(server);
  if (!server->LoadSettings()) {
    PrintSettingsMissing(server->DefaultsFailure(), "Server not loaded.");
    std::exit(-1);
  }
  bool writable = CheckNetworkFolder() == StartFailure::kNone;
  if (writable && server->Initialise()) server->Run();
  // A stop during the start is no failure: it leaves no cause.
  bool failed = !writable || server->StartFailureCause() != StartFailure::kNone;
  SetConsoleServer(nullptr);
  delete server;
  if (endedByEvent.load()) std::this_thread::sleep_for(kEventEndWait);
  return failed ? -1 : 0;
}
