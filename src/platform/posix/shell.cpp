#include "platform/shell.h"
#include "platform/posix/spawn_defaults.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace plat {

int CurrentDirectory(char* out, unsigned size) {
  return size > 0 && getcwd(out, size) != nullptr ? 1 : 0;
}

int ChangeDirectory(const char* path) { return chdir(path) == 0 ? 1 : 0; }

// Single quotes keep every character literal; a quote itself is closed,
// escaped and reopened.
int QuoteShellArgument(const char* text, char* out, unsigned size) {
  unsigned used = 0;
  auto put = [&](const char* piece) {
    size_t length = std::strlen(piece);
    if (used + length + 1 > size) return false;
    std::memcpy(out + used, piece, length);
    used += static_cast<unsigned>(length);
    return true;
  };
  bool fits = put("'");
  for (const char* at = text; fits && *at != 0; ++at) {
    char single[2] = {*at, 0};
    fits = put(*at == '\'' ? "'\\''" : single);
  }
  fits = fits && put("'");
  if (!fits) {
    if (size > 0) out[0] = 0;
    return 0;
  }
  out[used] = 0;
  return 1;
}

// posix_spawn rather than system(): system() changes the whole process's
// handling of SIGINT and SIGQUIT while it waits, which the server's own
// signal thread relies on.
int RunShellCommand(const char* commandLine) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return -1;
  GiveDefaultSignals(attributes);
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* arguments[] = {shell, dashC, const_cast<char*>(commandLine), nullptr};
  pid_t child = 0;
  int started = posix_spawn(&child, shell, nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return -1;
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace plat
