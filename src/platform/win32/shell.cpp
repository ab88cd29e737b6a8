#include "platform/shell.h"

#include <direct.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

int CurrentDirectory(char* out, unsigned size) {
  return size > 0 && _getcwd(out, static_cast<int>(size)) != nullptr ? 1 : 0;
}

int ChangeDirectory(const char* path) { return _chdir(path) == 0 ? 1 : 0; }

// cmd.exe takes everything inside double quotes literally except a quote,
// the expansions of '%' (and of '!' where delayed expansion is on) and a line
// end; those have no escape that works inside quotes, so they are refused.
int QuoteShellArgument(const char* text, char* out, unsigned size) {
  size_t length = std::strlen(text);
  bool plain = std::strpbrk(text, "\"%!") == nullptr;
  for (size_t i = 0; plain && i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) plain = false;
  }
  if (!plain || length + 3 > size) {
    if (size > 0) out[0] = 0;
    return 0;
  }
  out[0] = '"';
  std::memcpy(out + 1, text, length);
  out[length + 1] = '"';
  out[length + 2] = 0;
  return 1;
}

// "cmd /c" drops the first and the last quote of a line that begins with
// one; the outer pair is there for it to drop, so a quoted program name at
// the start survives.
int StartShellProcess(const char* commandLine, ProcessRecord& record) {
  const char* interpreter = std::getenv("COMSPEC");
  if (interpreter == nullptr || interpreter[0] == 0) interpreter = "cmd.exe";
  char wrapped[1024];
  int n = std::snprintf(wrapped, sizeof wrapped, "\"%s\" /c \"%s\"", interpreter, commandLine);
  if (n < 0 || n >= static_cast<int>(sizeof wrapped)) return 0;
  std::fflush(nullptr);
  return StartCommandProcess(wrapped, nullptr, record);
}

}  // namespace plat
