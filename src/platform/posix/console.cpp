#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace plat {

namespace {

struct SignalEvent {
  int signal;
  uint32_t ctrlType;
  bool dumpsCore;  // by its default action
};
const SignalEvent kSignalEvents[] = {
    {SIGINT, 0, false}, {SIGQUIT, 1, true}, {SIGHUP, 2, false}, {SIGTERM, 6, false}};

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalEvent& event : kSignalEvents) sigaddset(&set, event.signal);
  return set;
}

// The server has shut down cleanly by now, so a core dump would only mislead:
// such a signal ends the process with the status a shell gives it instead.
[[noreturn]] void EndBySignal(const SignalEvent& event) {
  int signal = event.signal;
  if (event.dumpsCore) _exit(128 + signal);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void WaitForEvents(ConsoleControlCallback handler) {
  sigset_t set = ControlSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    for (const SignalEvent& event : kSignalEvents) {
      if (event.signal == signal && !handler(event.ctrlType)) EndBySignal(event);
    }
  }
}

}  // namespace

void InstallConsoleControlHandler(ConsoleControlCallback handler) {
  // A peer that closes its connection must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Blocked here, the signals stay blocked in every thread started later and
  // reach only the waiting thread.
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitForEvents, handler).detach();
}

}  // namespace plat
