// Children start as from a prompt: no signal blocked or ignored, whatever the
// server set for its own signal handling.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace plat {

// Sets the child's signal mask and dispositions, with extraFlags (such as
// POSIX_SPAWN_SETPGROUP) beside them. 0 on success.
inline int GiveDefaultSignals(posix_spawnattr_t& attributes, short extraFlags = 0) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  int failed = posix_spawnattr_setflags(
      &attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  failed |= posix_spawnattr_setsigmask(&attributes, &none);
  failed |= posix_spawnattr_setsigdefault(&attributes, &defaults);
  return failed;
}

}  // namespace plat
