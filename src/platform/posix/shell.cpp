#include "platform/shell.h"
#include "platform/posix/spawn_defaults.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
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
// signal thread relies on. In a group of its own, so that a stop ends the
// whole command.
int StartShellProcess(const char* commandLine, ProcessRecord& record) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return 0;
  int failed = GiveDefaultSignals(attributes, POSIX_SPAWN_SETPGROUP);
  failed |= posix_spawnattr_setpgroup(&attributes, 0);
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* arguments[] = {shell, dashC, const_cast<char*>(commandLine), nullptr};
  pid_t child = 0;
  if (failed == 0) failed = posix_spawn(&child, shell, nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return 0;
  record = ProcessRecord{};
  record.process = static_cast<uintptr_t>(child);
  record.processId = static_cast<uint32_t>(child);
  return 1;
}

}  // namespace plat
