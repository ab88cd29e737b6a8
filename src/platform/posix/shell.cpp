#include "platform/shell.h"
#include "platform/posix/marked_start.h"

#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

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

// Not system(): it changes the whole process's handling of SIGINT and
// SIGQUIT while it waits, which the server's own signal thread relies on.
// Supervised as the renderer is, so that neither a stop nor a killed server
// leaves the command running; its standard handles are /dev/null.
int StartShellProcess(const char* commandLine, ProcessRecord& record) {
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  std::vector<char*> arguments = {shell, dashC, const_cast<char*>(commandLine), nullptr};
  return StartMarkedProcess(shell, std::move(arguments), nullptr, true, record);
}

}  // namespace plat
