#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plat {

const char kPathSeparator = '/';

// readlink cuts a long path without saying so: a result that fills the
// whole buffer leaves no room for the terminator and may have been cut.
int ModuleFileName(char* out, unsigned size) {
  ssize_t n = readlink("/proc/self/exe", out, size);
  if (n <= 0) return 0;
  if (static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return 0;
  }
  out[n] = 0;
  return 1;
}

int EndsDirectoryPart(char c) { return c == '/' ? 1 : 0; }

int PathExists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 ? 1 : 0;
}

int IsStartableFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0 ? 1 : 0;
}

int MakeDirectory(const char* path) { return mkdir(path, 0777) == 0 ? 1 : 0; }

int RemoveFile(const char* path) { return unlink(path) == 0 ? 1 : 0; }

void DebuggerOutput(const char* line) {
  static const bool opened = [] {
    openlog("KelvoServer", LOG_NDELAY, LOG_USER);
    return true;
  }();
  (void)opened;
  syslog(LOG_DEBUG, "%s", line);
}

void CurrentLocalTime(LocalTime& out) {
  time_t now = time(nullptr);
  struct tm parts;
  localtime_r(&now, &parts);
  out = LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

uint32_t TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                static_cast<uint64_t>(ts.tv_nsec / 1000000);
  return static_cast<uint32_t>(ms);
}

void SleepMs(unsigned milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Linux has a service manager (systemd), so it reports as Windows NT does.
int QueryPlatformId(int& id) {
  id = 2;
  return 1;
}

uint32_t LastErrorCode() { return static_cast<uint32_t>(errno); }

void SetLastErrorCode(uint32_t code) { errno = static_cast<int>(code); }

// strerror's text is given the line end that Windows message texts carry, so
// the common formatting strips it the same way on both platforms.
int SystemMessage(uint32_t code, char* out, unsigned size) {
  char text[512];
  const char* message = strerror_r(static_cast<int>(code), text, sizeof text);
  if (message == nullptr || message[0] == 0) return -1;
  int length = std::snprintf(out, size, "%s\r\n", message);
  return length;
}

}  // namespace plat
